/*
 * Builds and runs the cached applications used by CacheTest. pack copies the probe and a data file
 * into a source tree under scratch and packs it with `pack --cache`. start and tool run with
 * TORVEL_ONEFILE_CACHE set to the test's cache, and entries and id_of read back what a run left
 * and which version it used.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>

#include "tests/cache/support.h"

namespace torvel::test {

fs::path CacheTest::pack(const std::string& content, const std::string& file, std::vector<std::string> extra) {
    const fs::path src = scratch / ("src-" + file);
    fs::remove_all(src);
    fs::create_directories(src);
    fs::copy_file(probe_path(), src / "probe");
    std::ofstream(src / "data.txt") << content;
    const fs::path out = scratch / file;
    std::vector<std::string> args = {"pack", "--cache", "-q", "-l", "1", "-o", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(src.string());
    auto r = tool(args);
    EXPECT_EQ(r.code(), 0) << r.err;
    return out;
}

RunResult CacheTest::start(const fs::path& app, RunOptions options) {
    // emplace does not overwrite, so a TORVEL_ONEFILE_CACHE the caller already put in options wins
    // over the test's cache.
    options.env.emplace("TORVEL_ONEFILE_CACHE", cache.string());
    return run(app, options);
}

RunResult CacheTest::tool(std::vector<std::string> args) {
    return run(tool_path(), {.args = std::move(args), .env = {{"TORVEL_ONEFILE_CACHE", cache.string()}}});
}

std::vector<std::string> CacheTest::entries(const std::string& name) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(name_dir(name), ec))
        if (!e.path().filename().string().ends_with(".pending")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string CacheTest::id_of(const RunResult& r) {
    // A self of <cache>/app/<id>/probe gives <id>.
    return fs::path(r.value("self")).parent_path().filename().string();
}

void age(const fs::path& path, long seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    // Access and modification times are both set to now minus `seconds`, e.g. 7200 puts them two
    // hours back.
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace torvel::test
