// The cache of cached applications as the tool sees it: listing the versions
// under the cache base and removing those no run holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "packer/result.h"

namespace torvel::pack {

struct CachedVersion {
    std::string name;
    std::string id;
    uint64_t bytes = 0;       // contents of its files and links
    std::time_t last_used = 0;
    bool in_use = false;      // a run holds its lock
};

// The cache base the launcher uses in this environment.
Result<std::filesystem::path> cache_base();

// Every version under `base`, sorted by name, then by last use (newest
// first).
Result<std::vector<CachedVersion>> list_cache(const std::filesystem::path& base);

// "2026-12-16T06:50:00Z"
std::string iso_utc(std::time_t t);

struct CleanLine {
    std::string text;   // what happened, one line
    bool error = false;
};

// Removes the versions of `names` (all names when empty) that no run holds:
// every one with `all`, else those unused for 30 days; and the leftovers of
// interrupted or damaged runs that no run holds (with `all` whatever their
// age, else after an hour). Returns one line per version removed or kept
// because it is in use, and per NAME with nothing cached (an error).
std::vector<CleanLine> clean_cache(const std::filesystem::path& base, const std::vector<std::string>& names, bool all);

}  // namespace torvel::pack
