// Turns a directory into the ordered list of records to pack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "packer/result.h"

namespace torvel::pack {

enum class Kind { File, Executable, Link };

const char* kind_name(Kind k);

struct TreeRecord {
    std::string name;     // relative to the directory, '/' separated
    Kind kind = Kind::File;
    uint64_t size = 0;    // regular files
    std::string target;   // links, unchanged
    // Regular files with more than one name: their identity, so that a file
    // packed twice under two names can be pointed out. Zero otherwise.
    uint64_t dev = 0, ino = 0;
};

struct Tree {
    std::filesystem::path dir;
    std::vector<TreeRecord> records;  // program entry first, then by name, byte-wise

    // Bytes of the entry stream these records encode to, end marker included.
    uint64_t stream_size() const;
    uint64_t content_size() const;
};

// Collects every regular file and symbolic link under `dir`. The program
// entry is `entry` (relative to `dir`) or, without one, the only executable
// regular file at the top level.
Result<Tree> scan_tree(const std::filesystem::path& dir, const std::optional<std::string>& entry);

}  // namespace torvel::pack
