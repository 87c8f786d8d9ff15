// `pack`: a directory in, one executable out.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "packer/result.h"

namespace torvel::pack {

// Level used when -l is not given. Every launch of a packed file pays for its
// decoding, so launch time decides first and size second: in the launch
// benchmark (bench/results.md) levels 1 and 6 start fastest, level 6 files are
// about 17 % smaller than level 1, and level 19 starts 1.25-1.4 times slower
// for 15 % less size (and packs a hundred times slower).
inline constexpr int DEFAULT_LEVEL = 6;
inline constexpr int MIN_LEVEL = 1;
// Levels above 19 (zstd "ultra") use windows of 32 to 128 MiB, right up to
// the largest the launcher will decode, for a large decode memory cost.
inline constexpr int MAX_LEVEL = 19;

// The launcher extracts into "$TMPDIR/onefile_<pid>_<sec>_<usec>"; this is
// that directory with the widest values, under /tmp.
inline constexpr std::string_view WIDEST_RUN_DIR = "/tmp/onefile_4194304_9999999999_999999/";
// Room to leave in the launcher's 1023-byte program path for a TMPDIR longer
// than /tmp before warning.
inline constexpr size_t TMPDIR_MARGIN = 200;

struct PackOptions {
    std::filesystem::path dir;
    std::filesystem::path output;          // empty: DIR's name + ".bin" in the current directory
    std::optional<std::string> entry;
    int level = DEFAULT_LEVEL;
    int threads = 0;                        // 0: one worker per available core
    bool long_mode = false;
    bool quiet = false;
    bool verbose = false;
    std::optional<std::filesystem::path> launcher;  // stub file; overrides `stub`
    std::span<const unsigned char> stub;             // the stub built into the tool
    // A cached application: the cached stub (unless `launcher`) and an
    // identity frame naming the cache directory `cache_name`.
    std::optional<std::string> cache_name;
    std::span<const unsigned char> cached_stub;
};

Status pack(const PackOptions& opts);

// The cache name used without --name: the output's file name without a
// trailing ".bin".
std::string default_cache_name(const std::filesystem::path& output);

// The output name used without -o, or an error when DIR has no usable name.
Result<std::filesystem::path> default_output(const std::filesystem::path& dir);

}  // namespace torvel::pack
