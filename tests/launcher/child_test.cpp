// The child: its arguments, environment and descriptors, and how its end
// becomes the launcher's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/support/harness.h"

namespace torvel::test {
namespace {

// Each test gets a fresh directory holding an app built from `probe_then()` with no further
// records; `dir` is declared before `app` and `SetUp` runs after construction, so `dir` already
// exists when the app is written into it.
class Child : public ::testing::Test {
protected:
    void SetUp() override { app = make_app(dir / "app.bin", probe_then()); }
    TempDir dir;
    fs::path app;
};

TEST_F(Child, ExitCodesPassThrough) {
    // The codes cover 0, small values and 255, the top of the range a wait status can carry; each
    // must come back unchanged, with nothing on standard error and no directory left behind.
    for (int code : {0, 1, 7, 255}) {
        auto r = run(app, {.env = {{"PROBE_EXIT", std::to_string(code)}}});
        EXPECT_EQ(r.code(), code);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.left.empty());
    }
}

// Reads only the first line of the kernel's core pattern; an unreadable file yields an empty
// string.
std::string core_pattern() {
    std::ifstream in("/proc/sys/kernel/core_pattern");
    std::string pattern;
    std::getline(in, pattern);
    return pattern;
}

// The launcher ends by the child's signal and, although core files are
// allowed, writes none of its own.
TEST_F(Child, ASignalEndsTheLauncherTheSameWay) {
    // Each signal runs in its own empty working directory, so a core file the launcher wrote there
    // would make `fs::is_empty` fail; SIGKILL is in the list although the child cannot catch it.
    for (int sig : {SIGSEGV, SIGKILL, SIGTERM, SIGQUIT}) {
        TempDir cwd;
        auto r = run(app, {.env = {{"PROBE_SIGNAL", std::to_string(sig)}}, .cwd = cwd.path(), .allow_core = true});
        EXPECT_EQ(r.signal(), sig) << r.err;
        // The dump bit is read from the launcher's own wait status, which tells apart the child
        // dumping core from the launcher doing so.
        EXPECT_FALSE(WCOREDUMP(r.wait_status)) << "the launcher dumped core";
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.left.empty());
        EXPECT_TRUE(fs::is_empty(cwd.path())) << "a core file was written";
    }
    // `rfind("|", 0) == 0` is a starts-with test: a pattern beginning with a pipe sends cores to a
    // helper rather than the working directory, so the emptiness check could not have caught one.
    if (core_pattern().rfind("|", 0) == 0)
        std::cout << "note: core files go to '" << core_pattern() << "'; only the dump flag was checked\n";
}

TEST_F(Child, ArgumentsReachTheChildUnchanged) {
    // The list holds an empty string, spaces, option-like strings, non-ASCII text and a tab; with
    // `arg[0]` added, `argc` must be 7 + 1 = 8.
    std::vector<std::string> args = {"", "two words", "  ", "--help", "-", "ünïcödé", "a\tb"};
    auto r = run(app, {.args = args});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.value("argc"), std::to_string(args.size() + 1));
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(r.value("arg[" + std::to_string(i + 1) + "]"), args[i]);
    EXPECT_EQ(r.value("arg[0]"), app.string());
}

TEST_F(Child, EnvironmentAndDescriptors) {
    // The value "1" is planted so the test can see the launcher overwrite it with its own pid,
    // which the child reports as its `ppid`.
    auto r = run(app, {.env = {{"TORVEL_ONEFILE_PARENT", "1"}}});
    ASSERT_EQ(r.code(), 0) << r.err;
    std::string ppid = r.value("ppid");
    EXPECT_EQ(r.value("env TORVEL_ONEFILE_PARENT"), ppid) << "the inherited value is replaced";
    std::string start = r.value("env TORVEL_ONEFILE_START");
    // Two decimal numbers joined by an underscore, the first without a leading zero and the second
    // either 0 or without one, e.g. "12_345".
    EXPECT_TRUE(std::regex_match(start, std::regex("[1-9][0-9]*_(0|[1-9][0-9]*)"))) << start;
    EXPECT_EQ(r.value("env TORVEL_ONEFILE_DIRECTORY"), dir.path().string());
    EXPECT_EQ(r.value("env TORVEL_ORIGINAL_ARGV0"), app.string());
    // The target directory is named from the launcher's pid and the start value, e.g.
    // `<tmpdir>/onefile_4242_12_345`.
    EXPECT_EQ(r.value("root"), (r.tmpdir / ("onefile_" + ppid + "_" + start)).string());
    EXPECT_EQ(r.value("fds"), "0,1,2");
    EXPECT_TRUE(r.left.empty());
}

TEST_F(Child, AnInheritedStartNamesTheDirectory) {
    // A start value already in the environment is kept and used in the directory name instead of a
    // new one.
    auto r = run(app, {.env = {{"TORVEL_ONEFILE_START", "123_456"}}});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.value("env TORVEL_ONEFILE_START"), "123_456");
    EXPECT_EQ(r.value("root"), (r.tmpdir / ("onefile_" + r.value("ppid") + "_123_456")).string());
}

// argv[0] is the executable's real path; TORVEL_ORIGINAL_ARGV0 is the name
// as typed.
TEST_F(Child, StartedThroughALinkOrARelativeName) {
    fs::create_directory(dir / "bin");
    fs::create_symlink(app, dir / "bin" / "tool");
    struct Case {
        fs::path exe;
        std::string argv0;
        fs::path cwd;
    } cases[] = {{dir / "bin" / "tool", "tool", {}}, {"./app.bin", "./app.bin", dir.path()},
                 {"bin/tool", "bin/tool", dir.path()}};
    for (auto& c : cases) {
        auto r = run(c.exe, {.argv0 = c.argv0, .cwd = c.cwd});
        ASSERT_EQ(r.code(), 0) << r.err;
        EXPECT_EQ(r.value("arg[0]"), app.string());
        EXPECT_EQ(r.value("env TORVEL_ORIGINAL_ARGV0"), c.argv0);
        EXPECT_EQ(r.value("env TORVEL_ONEFILE_DIRECTORY"), dir.path().string());
    }
}

TEST_F(Child, AnEmptyArgumentVector) {
    // Even with no argument vector at all the child still sees one argument, the real path, while
    // `TORVEL_ORIGINAL_ARGV0` is empty.
    auto r = run(app, {.no_argv = true});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.value("argc"), "1");
    EXPECT_EQ(r.value("arg[0]"), app.string());
    EXPECT_EQ(r.value("env TORVEL_ORIGINAL_ARGV0"), "");
}

TEST_F(Child, AProgramWithoutExecutePermissionCannotRun) {
    // Built without `probe_then`, so the probe is stored with flags 0 and lacks execute
    // permission; exec then fails with EACCES, reported on standard error with status 2.
    std::vector<MemoryEntry> records = {{"probe", 0, "", probe_program()}};
    auto plain = make_app(dir / "plain.bin", records);
    auto r = run(plain);
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.err, "Error, couldn't launch child (exec): Permission denied\n");
    EXPECT_TRUE(r.left.empty());
}

TEST_F(Child, FiftyRunsLeaveNothing) {
    TempDir tmp;
    // All 50 runs share one temporary directory, which must be empty afterwards, so each run
    // removes its own target directory.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(run(app, {.tmpdir = tmp.path()}).code(), 0);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace torvel::test
