// The rules a record name or link target must follow so that the launcher can
// join it under its target directory and stay inside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/layout.h"

namespace torvel::pack {

inline constexpr size_t MAX_NAME = layout::NAME_CAPACITY - 1;    // bytes, without the NUL
inline constexpr size_t MAX_TARGET = layout::NAME_CAPACITY - 1;  // bytes, without the NUL

// Why `name` cannot be a record name, or an empty string when it can.
std::string name_problem(std::string_view name);

// Why `target` cannot be a link target, or an empty string when it can.
std::string target_problem(std::string_view target);

}  // namespace torvel::pack
