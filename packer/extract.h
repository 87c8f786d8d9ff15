// `extract`: unpack an executable's records into a directory the way the
// launcher does, without running anything.
#pragma once

#include <filesystem>

#include "packer/archive.h"
#include "packer/result.h"

namespace torvel::pack {

// Refuses records that would land outside `dir` (unsafe names, paths through
// a link) and existing files unless `force`.
Result<ArchiveInfo> extract(const std::filesystem::path& app, const std::filesystem::path& dir, bool force);

}  // namespace torvel::pack
