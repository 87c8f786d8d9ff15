/*
 * Checks whether a record name or link target can be written by the launcher. Each function
 * returns the first problem as a message, or an empty string when there is none.
 */
#include "packer/names.h"

#include <fmt/format.h>

namespace torvel::pack {

std::string name_problem(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.size() > MAX_NAME)
        return fmt::format("name is {} bytes long, the launcher takes at most {}", name.size(), MAX_NAME);
    if (name.find('\0') != std::string_view::npos) return "name contains a NUL byte";
    if (name.front() == '/') return "absolute name";
    size_t start = 0;
    // The `<=` lets a trailing slash produce a final empty part. "a/" yields "a" then "", and
    // "a//b" yields "a", "", "b"; both are rejected.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty()) return "name has an empty component";
        if (part == "." || part == "..") return fmt::format("name has a '{}' component", part);
        start = end + 1;
    }
    return {};
}

// Targets are checked only for length and NUL bytes. They may be absolute or contain "..".
std::string target_problem(std::string_view target) {
    if (target.size() > MAX_TARGET)
        return fmt::format("link target is {} bytes long, the launcher takes at most {}", target.size(),
                           MAX_TARGET);
    if (target.find('\0') != std::string_view::npos) return "link target contains a NUL byte";
    return {};
}

}  // namespace torvel::pack
