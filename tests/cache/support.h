// A cached application in a scratch directory: its source tree (the probe as
// program entry and one data file), packed with `torvel-onefile pack --cache`,
// run with TORVEL_ONEFILE_CACHE pointed at <scratch>/cache.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace torvel::test {

class CacheTest : public ::testing::Test {
protected:
    // Packs a tree whose data file holds `content` into <scratch>/<file>.
    fs::path pack(const std::string& content, const std::string& file = "app.bin",
                  std::vector<std::string> extra = {});
    RunResult start(const fs::path& app, RunOptions options = {});
    RunResult tool(std::vector<std::string> args);

    fs::path name_dir(const std::string& name = "app") const { return cache / name; }
    // The entries of <cache>/<name>, sorted, but for pending marks
    // (".<id>.pending"), which the tests that care look at by name.
    std::vector<std::string> entries(const std::string& name = "app") const;
    // The id a run ran from: the directory of the probe it reported.
    static std::string id_of(const RunResult& r);

    TempDir scratch;
    fs::path cache = scratch / "cache";
};

// Sets the modification time of `path` (not following links) `seconds` back.
void age(const fs::path& path, long seconds);

}  // namespace torvel::test
