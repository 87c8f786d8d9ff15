// Helpers of the packer tests: scratch folders, running torvel-onefile, and
// trees on disk as comparable values.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "packer/attached.h"
#include "tests/support/temp_dir.h"

namespace torvel::packer_test {

namespace fs = std::filesystem;

// A private scratch folder, removed with everything in it.
using Scratch = test::TempDir;
using test::noise;
using pack::read_file;

struct Outcome {
    int status = -1;  // exit status, -1 when killed by a signal
    std::string out, err;
};

// Runs build/torvel-onefile with `args`, stdin from /dev/null.
Outcome onefile(const std::vector<std::string>& args);

void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644);

// What `pack` keeps of a file or link, keyed by name relative to the root.
struct Node {
    char type = 0;  // 'f' file, 'l' link
    bool executable = false;
    std::string data;  // content or link target
    bool operator==(const Node&) const = default;
};
using TreeImage = std::map<std::string, Node>;
TreeImage image_of(const fs::path& root);

// The names of everything in `dir`, hidden ones included.
std::vector<std::string> entries_of(const fs::path& dir);

// A program image the reader accepts in front of crafted attached data.
std::string fake_stub();

}  // namespace torvel::packer_test
