// torvel-onefile cache list and cache clean, and the daily sweep of a name's
// old versions by a first run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <regex>

#include "tests/cache/support.h"

namespace torvel::test {
namespace {

// A version whose run still holds its shared lock is reported in use by list and kept by clean
// --all, while the idle name is removed; once that run ends, the version can go.
TEST_F(CacheTest, ListAndCleanLeaveAVersionInUse) {
    const fs::path busy_app = pack("busy", "busy.bin");
    const fs::path idle_app = pack("idle", "idle.bin");
    auto idle = start(idle_app);
    ASSERT_EQ(idle.code(), 0) << idle.err;
    ASSERT_EQ(start(busy_app).code(), 0);  // published; the next run holds it

    const fs::path ready = scratch / "ready";
    Process running(busy_app, {.env = {{"TORVEL_ONEFILE_CACHE", cache.string()},
                                       {"PROBE_READY", ready.string()},
                                       {"PROBE_SLEEP_MS", "20000"}}});
    // The listing only means something once the sleeping run has reached its version, so the test
    // waits for the file named by PROBE_READY.
    ASSERT_TRUE(wait_for_file(ready, 10));

    auto list = tool({"cache", "list", "--json"});
    ASSERT_EQ(list.code(), 0) << list.err;
    // Group 1 is the name, 2 the id (32 lowercase hex digits, as cache_entry_kind requires of a
    // version), 3 the byte count and 4 the in_use flag.
    const std::regex row(R"re(\{"name": "(\w+)", "id": "([0-9a-f]{32})", "bytes": (\d+), "last_used": )re"
                         R"re("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "in_use": (true|false)\})re");
    std::map<std::string, std::string> in_use;
    for (std::sregex_iterator m(list.out.begin(), list.out.end(), row), end; m != end; ++m) {
        in_use[(*m)[1]] = (*m)[4];
        EXPECT_EQ((*m)[3], std::to_string(fs::file_size(probe_path()) + 4)) << "probe + data";
    }
    // Keyed by name, so the check does not depend on the order of the rows.
    EXPECT_EQ(in_use, (std::map<std::string, std::string>{{"busy", "true"}, {"idle", "false"}})) << list.out;
    auto text = tool({"cache", "list"});
    EXPECT_NE(text.out.find("busy  "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  in use\n"), std::string::npos) << text.out;

    auto clean = tool({"cache", "clean", "--all"});
    EXPECT_EQ(clean.code(), 0) << clean.err;
    EXPECT_NE(clean.out.find("kept busy "), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find(": in use\n"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find("removed idle " + id_of(idle)), std::string::npos) << clean.out;
    EXPECT_FALSE(fs::exists(name_dir("idle")));
    EXPECT_EQ(entries("busy").size(), 2u);

    ::kill(running.pid(), SIGTERM);
    running.wait();
    clean = tool({"cache", "clean", "--all", "busy"});
    EXPECT_EQ(clean.code(), 0) << clean.err;
    // Cleaning one name with --all removes the name's whole directory, not only the versions
    // inside it.
    EXPECT_FALSE(fs::exists(name_dir("busy")));

    auto nothing = tool({"cache", "clean", "busy"});
    EXPECT_EQ(nothing.code(), 1);
    EXPECT_EQ(nothing.err, "torvel-onefile: busy: nothing cached\n");
    // ".." is refused with exit code 1 instead of being taken as a directory under the cache base.
    auto outside = tool({"cache", "clean", "--all", ".."});
    EXPECT_EQ(outside.code(), 1);
    EXPECT_EQ(outside.err, "torvel-onefile: \"..\" is not a cache name\n");
    auto empty = tool({"cache", "list", "--json"});
    EXPECT_EQ(empty.out, "[]\n");
}

TEST_F(CacheTest, CleanWithoutAllRemovesOnlyVersionsUnusedForThirtyDays) {
    const fs::path old_app = pack("old", "old.bin", {"--name", "app"});
    const fs::path new_app = pack("new", "new.bin", {"--name", "app"});
    auto old_run = start(old_app), new_run = start(new_app);
    ASSERT_EQ(old_run.code(), 0);
    ASSERT_EQ(new_run.code(), 0);
    // Ages of 31 and 29 days fall on either side of CACHE_UNUSED_SECONDS (30 days), so a plain
    // clean removes only the older version.
    age(name_dir() / id_of(old_run), 31L * 24 * 3600);
    age(name_dir() / id_of(new_run), 29L * 24 * 3600);
    auto clean = tool({"cache", "clean"});
    EXPECT_EQ(clean.code(), 0) << clean.err;
    EXPECT_EQ(entries(), (std::vector<std::string>{".swept", id_of(new_run)}));
    // A hit records its use.
    auto hit = start(new_app);
    ASSERT_EQ(hit.code(), 0);
    // The 29-day age set above has been replaced by a time within the last hour.
    EXPECT_GT(fs::last_write_time(name_dir() / id_of(new_run)), fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// A first run of a name sweeps, at most once a day: versions unused for 30
// days and leftovers older than an hour, unless a run holds them.
TEST_F(CacheTest, AFirstRunSweepsOldVersionsAndLeftoversOnceADay) {
    const fs::path v1 = pack("v1", "v1.bin", {"--name", "app"});
    auto one = start(v1);
    ASSERT_EQ(one.code(), 0);
    const std::string old_id = id_of(one);
    // Thirty-two 'a's pass as a version name although no run made it; the shared flock taken below
    // acts as a run holding it, so the sweep's non-blocking exclusive lock fails and the version
    // is kept.
    const std::string held_id(32, 'a');
    fs::create_directory(name_dir() / held_id);
    // .tmp-2-2 is left young, while the other two leftovers are aged two hours, past
    // CACHE_LEFTOVER_SECONDS.
    for (const char* leaf : {".tmp-1-1", ".old-x-1-1", ".tmp-2-2"}) fs::create_directory(name_dir() / leaf);
    age(name_dir() / old_id, 31L * 24 * 3600);
    age(name_dir() / held_id, 31L * 24 * 3600);
    age(name_dir() / ".tmp-1-1", 2 * 3600);
    age(name_dir() / ".old-x-1-1", 2 * 3600);
    int held = ::open((name_dir() / held_id).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);

    // Swept today already: nothing goes.
    auto two = start(pack("v2", "v2.bin", {"--name", "app"}));
    ASSERT_EQ(two.code(), 0) << two.err;
    EXPECT_EQ(entries().size(), 7u);
    EXPECT_TRUE(fs::exists(name_dir() / ("." + old_id + ".pending")));

    // 25 hours exceeds CACHE_SWEEP_SECONDS (24 hours), so the next first run of the name sweeps.
    age(name_dir() / ".swept", 25 * 3600);
    auto three = start(pack("v3", "v3.bin", {"--name", "app"}));
    ASSERT_EQ(three.code(), 0) << three.err;
    // The old version and the two aged leftovers are gone; the held version stays despite its age,
    // and so does the young leftover.
    std::vector<std::string> expected = {".swept", ".tmp-2-2", held_id, id_of(two), id_of(three)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    // remove_cache_dir unlinks a version's pending mark once the version has been renamed aside.
    EXPECT_FALSE(fs::exists(name_dir() / ("." + old_id + ".pending"))) << "gone with its version";
    ::close(held);
}

// Names that cannot be one directory name (empty, ".", "..", any with '/', or over 255 bytes) make
// pack exit 2; 255 bytes, or a leading dot with a space, are accepted.
TEST_F(CacheTest, ACacheNameMustServeAsOneDirectoryName) {
    fs::create_directories(scratch / "src");
    fs::copy_file(probe_path(), scratch / "src/probe");
    const std::string out = (scratch / "x.bin").string(), src = (scratch / "src").string();
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{"--name", ""}, 2},
        {{"--name", "."}, 2},
        {{"--name", ".."}, 2},
        {{"--name", "a/b"}, 2},
        {{"--name", "/"}, 2},
        {{"--name", std::string(256, 'n')}, 2},
        {{"--name", std::string(255, 'n')}, 0},
        {{"--name", ".hidden name"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"pack", "-q", "--cache", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(src);
        auto r = tool(args);
        EXPECT_EQ(r.code(), c.code) << c.args[1] << ": " << r.err;
    }
    // The default: the output's name without ".bin"; ".bin" alone names nothing.
    auto list = [&](const std::string& file) { return tool({"list", "--json", file}).out; };
    ASSERT_EQ(tool({"pack", "-q", "--cache", "-o", out, src}).code(), 0);
    EXPECT_NE(list(out).find(R"("cache": {"name": "x", "id": ")"), std::string::npos) << list(out);
    // An output named ".bin" leaves an empty default name, which is refused with exit 2.
    EXPECT_EQ(tool({"pack", "-q", "--cache", "-o", (scratch / ".bin").string(), src}).code(), 2);
    EXPECT_EQ(tool({"pack", "-q", "--name", "x", "-o", out, src}).code(), 2) << "--name needs --cache";
}

}  // namespace
}  // namespace torvel::test
