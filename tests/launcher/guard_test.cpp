// The target directory on a shared temporary directory: planted names, a
// name that cannot be made, noexec mounts, cleaners, socket activation.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/harness.h"

namespace torvel::test {
namespace {

// What someone with write access to the temporary directory puts at the
// name the launcher is about to use.
enum class Plant { directory, link_to_directory, dangling_link, file };

class Planted : public ::testing::TestWithParam<Plant> {};

TEST_P(Planted, TheLauncherRefusesAndTouchesNothing) {
    TempDir dir, tmp, victim;
    auto app = make_app(dir / "app.bin", probe_then({{"lib/x", 0, "", "payload"}}));
    fs::path tmp_path = tmp.path(), victim_path = victim.path();
    Plant plant = GetParam();
    // Planted by the launcher's own process just before it becomes the
    // launcher, so the pid in the name is right.
    auto before_exec = [tmp_path, victim_path, plant] {
        std::string target = tmp_path / ("onefile_" + std::to_string(getpid()) + "_1_2");
        switch (plant) {
        case Plant::directory: mkdir(target.c_str(), 0777); break;
        case Plant::link_to_directory: symlink(victim_path.c_str(), target.c_str()); break;
        case Plant::dangling_link: symlink((victim_path / "gone").c_str(), target.c_str()); break;
        case Plant::file: close(open(target.c_str(), O_CREAT | O_WRONLY, 0644)); break;
        }
    };
    Process p(app, {.env = {{"TORVEL_ONEFILE_START", "1_2"}}, .tmpdir = tmp_path, .before_exec = before_exec});
    std::string target = (tmp_path / ("onefile_" + std::to_string(p.pid()) + "_1_2")).string();
    auto r = p.wait();
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error, target directory '" + target + "' already exists; not unpacking into it.\n");
    EXPECT_TRUE(fs::is_empty(victim_path)) << "something was written through the planted link";
    EXPECT_TRUE(fs::exists(fs::symlink_status(target))) << "the planted entry was removed";
    if (plant == Plant::directory) {
        EXPECT_TRUE(fs::is_empty(target));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Planted,
                         ::testing::Values(Plant::directory, Plant::link_to_directory, Plant::dangling_link,
                                           Plant::file));

// A TMPDIR that is a file, or missing: the directory cannot be made, or its
// parents are made first.
TEST(TargetDirectory, TmpdirThatIsAFileOrMissing) {
    TempDir dir, tmp;
    auto app = make_app(dir / "app.bin", probe_then());
    std::ofstream(tmp / "file") << "x";
    Process p(app, {.env = {{"TORVEL_ONEFILE_START", "1_2"}}, .tmpdir = tmp / "file"});
    std::string target = (tmp / "file").string() + "/onefile_" + std::to_string(p.pid()) + "_1_2";
    auto r = p.wait();
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.err, "Error, failed to open '" + target + "/probe' for writing.\n");

    auto missing = run(app, {.tmpdir = tmp / "a" / "b"});
    EXPECT_EQ(missing.code(), 0) << missing.err;
    EXPECT_TRUE(fs::is_directory(tmp / "a" / "b"));
    EXPECT_TRUE(fs::is_empty(tmp / "a" / "b"));
}

// A TMPDIR so long that the literal rest of the name no longer fits is
// reported and ends by SIGABRT; one that does not fit itself ends by SIGABRT
// without a word.
TEST(TargetDirectory, OverlongTmpdir) {
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then());
    auto reported = run(app, {.tmpdir = "/" + std::string(4089, 't')});
    EXPECT_EQ(reported.signal(), SIGABRT);
    EXPECT_EQ(reported.err, "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME}'.\n");
    EXPECT_EQ(reported.out, "");
    auto silent = run(app, {.tmpdir = "/" + std::string(4095, 't')});
    EXPECT_EQ(silent.signal(), SIGABRT);
    EXPECT_EQ(silent.err, "");
    EXPECT_EQ(silent.out, "");
}

// A small tmpfs mounted by the test; unmounted on the way out.
class Mount {
public:
    Mount(const fs::path& at, const char* options) : at_(at) {
        fs::create_directories(at);
        mounted_ = mount("tmpfs", at.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, options) == 0;
        error_ = errno;
    }
    ~Mount() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    std::string why() const { return strerror(error_); }

private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

TEST(TargetDirectory, NoexecTemporaryDirectoryIsExplained) {
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then());
    Mount noexec(dir / "mnt", "size=16m");
    if (!noexec.ok()) GTEST_SKIP() << "cannot mount a noexec tmpfs (needs root): " << noexec.why();
    auto r = run(app, {.tmpdir = dir / "mnt"});
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error, couldn't launch child (exec): Permission denied\n"
              "The temporary directory's file system does not allow programs to run (mounted noexec); "
              "set TMPDIR to a directory on another file system.\n");
    EXPECT_TRUE(fs::is_empty(dir / "mnt"));
}

// While the program runs its directory is locked against cleaners.
TEST(TargetDirectory, IsLockedWhileTheProgramRuns) {
    TempDir dir, tmp;
    auto app = make_app(dir / "app.bin", probe_then());
    Process p(app, {.env = {{"PROBE_READY", (dir / "ready").string()}, {"PROBE_SLEEP_MS", "20000"}, {"PROBE_ON_TERM", "exit:0"}},
                    .tmpdir = tmp.path()});
    ASSERT_TRUE(wait_for_file(dir / "ready", 20));
    auto dirs = leftovers(tmp.path());
    ASSERT_EQ(dirs.size(), 1u);
    int fd = open(dirs[0].c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << "not locked";
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
    kill(p.pid(), SIGTERM);
    auto r = p.wait();
    EXPECT_EQ(r.code(), 0);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Sockets passed by a service manager to the launcher are meant for the
// program: LISTEN_PID follows them, any other value stays.
TEST(SocketActivation, ListenPidFollowsTheSockets) {
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then());
    auto own = run(app, {.env_own_pid = "LISTEN_PID"});
    ASSERT_EQ(own.code(), 0) << own.err;
    EXPECT_EQ(own.value("env LISTEN_PID"), own.value("pid"));
    auto other = run(app, {.env = {{"LISTEN_PID", "12345"}}});
    EXPECT_EQ(other.value("env LISTEN_PID"), "12345");
    auto none = run(app, {.env = {{"LISTEN_PID", std::nullopt}}});
    EXPECT_TRUE(none.lines("env LISTEN_PID").empty());
}

}  // namespace
}  // namespace torvel::test
