// First run and later runs of a cached application, and what the program sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/cache/support.h"

namespace torvel::test {
namespace {

struct stat stat_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST_F(CacheTest, AMissUnpacksOnceAndAHitRunsTheSameFiles) {
    const fs::path app = pack("one");
    auto first = start(app, {.args = {"a b", "c"}});
    ASSERT_EQ(first.code(), 0) << first.err;
    EXPECT_EQ(first.err, "");
    const std::string id = id_of(first);
    const fs::path version = name_dir() / id;
    EXPECT_EQ(first.value("self"), (version / "probe").string());
    EXPECT_TRUE(first.left.empty()) << "a cached run unpacks nothing into TMPDIR";
    // <id>/ holds what was shipped and nothing else; what the cache keeps
    // lies beside it.
    auto tree = first.lines("tree ");
    ASSERT_EQ(tree.size(), 2u) << first.out;
    EXPECT_TRUE(tree[0].ends_with(" data.txt") && tree[1].ends_with(" probe")) << first.out;
    EXPECT_EQ(entries(), (std::vector<std::string>{".swept", id}));
    EXPECT_EQ(stat_of(version).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(name_dir()).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(cache).st_mode & 07777, 0700u);
    const struct stat program = stat_of(version / "probe");
    // Published before its data reached the disk: the mark says in which boot.
    const fs::path mark = name_dir() / ("." + id + ".pending");
    EXPECT_EQ(pack::read_file(mark), pack::read_file("/proc/sys/kernel/random/boot_id"));

    auto second = start(app, {.args = {"x"}});
    ASSERT_EQ(second.code(), 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.value("self"), (version / "probe").string());
    const struct stat again = stat_of(version / "probe");
    EXPECT_EQ(again.st_ino, program.st_ino) << "the second run unpacked again";
    EXPECT_EQ(again.st_mtim.tv_nsec, program.st_mtim.tv_nsec);
    EXPECT_EQ(second.value("arg[0]"), app.string());
    EXPECT_EQ(second.value("arg[1]"), "x");
    EXPECT_EQ(entries(), (std::vector<std::string>{".swept", id}));
    EXPECT_FALSE(fs::exists(mark)) << "the hit synced the tree and removed the mark";
}

// A tree published in an earlier boot that never reached the disk may be
// truncated: it is not run from, but unpacked afresh.
TEST_F(CacheTest, ATreeMarkedPendingInAnotherBootIsUnpackedAfresh) {
    const fs::path app = pack("power loss");
    auto first = start(app);
    ASSERT_EQ(first.code(), 0) << first.err;
    const fs::path version = name_dir() / id_of(first), mark = name_dir() / ("." + id_of(first) + ".pending");
    ASSERT_TRUE(fs::exists(mark));
    std::ofstream(mark, std::ios::trunc) << "00000000-0000-0000-0000-000000000000\n";
    std::ofstream(version / "witness") << "of the old tree";

    auto r = start(app);
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.value("self"), (version / "probe").string());
    EXPECT_FALSE(fs::exists(version / "witness")) << "ran from a tree that may be truncated";
    EXPECT_EQ(r.lines("tree ").size(), 2u) << r.out;
    EXPECT_EQ(pack::read_file(mark), pack::read_file("/proc/sys/kernel/random/boot_id"));
    EXPECT_EQ(entries(), (std::vector<std::string>{".swept", id_of(r)})) << "no copy left aside";
}

// The program runs in place of the launcher: same pid, the four variables as
// in a default run, and one extra descriptor, the lock on <id>/.
TEST_F(CacheTest, TheProgramKeepsTheLaunchersPidAndSeesItsVariables) {
    const fs::path app = pack("env");
    for (int run_number = 0; run_number < 2; ++run_number) {  // the miss, then a hit
        auto r = start(app, {.argv0 = "typed-name"});
        ASSERT_EQ(r.code(), 0) << r.err;
        EXPECT_EQ(r.value("env TORVEL_ONEFILE_PARENT"), r.value("pid"));
        EXPECT_EQ(r.value("env TORVEL_ONEFILE_DIRECTORY"), scratch.path().string());
        EXPECT_EQ(r.value("env TORVEL_ORIGINAL_ARGV0"), "typed-name");
        EXPECT_NE(r.value("env TORVEL_ONEFILE_START"), "<missing>");
        EXPECT_EQ(r.value("arg[0]"), app.string());
        EXPECT_EQ(r.value("fds"), "0,1,2,3");
    }
}

TEST_F(CacheTest, TheLockStaysClearOfSocketActivationDescriptors) {
    const fs::path app = pack("sockets");
    for (int run_number = 0; run_number < 2; ++run_number) {
        auto r = start(app, {.env = {{"LISTEN_FDS", "2"}},
                             .env_own_pid = "LISTEN_PID",
                             .before_exec = [] {
                                 ::dup2(0, 3);
                                 ::dup2(0, 4);
                             }});
        ASSERT_EQ(r.code(), 0) << r.err;
        EXPECT_EQ(r.value("fds"), "0,1,2,3,4,5");
        EXPECT_EQ(r.value("env LISTEN_PID"), r.value("pid"));
    }
    // With standard input closed, the lock still does not take descriptor 0.
    auto r = start(app, {.before_exec = [] { ::close(0); }});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.value("fds"), "1,2,3");
}

TEST_F(CacheTest, TheSamePayloadSharesAVersionAndAnotherGetsItsOwn) {
    const fs::path one = pack("one", "one.bin", {"--name", "app"});
    const fs::path same = pack("one", "same.bin", {"--name", "app"});
    const fs::path other = pack("two", "other.bin", {"--name", "app"});
    auto a = start(one), b = start(same), c = start(other);
    ASSERT_EQ(a.code(), 0) << a.err;
    ASSERT_EQ(b.code(), 0) << b.err;
    ASSERT_EQ(c.code(), 0) << c.err;
    EXPECT_EQ(id_of(a), id_of(b));
    EXPECT_NE(id_of(a), id_of(c));
    EXPECT_EQ(entries(), (std::vector<std::string>{".swept", std::min(id_of(a), id_of(c)), std::max(id_of(a), id_of(c))}));
    // Reproducible: packing the same tree again gives the same bytes.
    const fs::path again = pack("one", "again.bin", {"--name", "app"});
    EXPECT_EQ(pack::read_file(again), pack::read_file(one));
}

}  // namespace
}  // namespace torvel::test
