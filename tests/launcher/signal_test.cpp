// Signals: before the child runs, while it runs, and from a terminal; the
// launcher's own failed writes; the launcher as the first process of a
// container.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "tests/support/frames.h"
#include "tests/support/harness.h"

namespace torvel::test {
namespace {

using Clock = std::chrono::steady_clock;

class Signals : public ::testing::Test {
protected:
    void SetUp() override { app = make_app(dir / "app.bin", probe_then()); }
    // Starts the launcher with a probe that runs for `sleep_ms`, and waits
    // until the probe runs.
    std::unique_ptr<Process> start(std::map<std::string, std::optional<std::string>> env, int sleep_ms = 20000) {
        env["PROBE_READY"] = (dir / "ready").string();
        env["PROBE_SLEEP_MS"] = std::to_string(sleep_ms);
        auto p = std::make_unique<Process>(app, RunOptions{.env = env});
        EXPECT_TRUE(wait_for_file(dir / "ready", 20)) << "the probe never started";
        return p;
    }
    TempDir dir;
    fs::path app;
};

// A signal sent to the launcher alone reaches the child once; the child's
// own end becomes the launcher's.
TEST_F(Signals, KillOfTheLauncherIsForwardedToTheChild) {
    struct Case {
        int sig;
        std::optional<std::string> on_term;
        int code;    // expected exit code, or -1
        int ended;   // expected terminating signal, or 0
    } cases[] = {{SIGTERM, "exit:7", 7, 0}, {SIGTERM, std::nullopt, -1, SIGTERM},
                 {SIGINT, std::nullopt, -1, SIGINT}, {SIGQUIT, std::nullopt, -1, SIGQUIT},
                 {SIGHUP, std::nullopt, -1, SIGHUP}};
    for (auto& c : cases) {
        fs::remove(dir / "ready");
        auto p = start({{"PROBE_ON_TERM", c.on_term}});
        auto sent = Clock::now();
        ASSERT_EQ(kill(p->pid(), c.sig), 0);
        auto r = p->wait();
        EXPECT_EQ(r.code(), c.code) << strsignal(c.sig);
        EXPECT_EQ(r.signal(), c.ended) << strsignal(c.sig);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.left.empty());
        // Forwarded at once, not after the grace period (a bound for hangs, not a speed check).
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(4)) << strsignal(c.sig);
    }
}

// A child that ignores SIGTERM is killed at the end of the grace period, and
// the directory goes with it.
TEST_F(Signals, AChildThatIgnoresTheSignalIsKilled) {
    auto p = start({{"PROBE_ON_TERM", "ignore"}});
    auto sent = Clock::now();
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    auto r = p->wait();
    auto waited = Clock::now() - sent;
    EXPECT_EQ(r.signal(), SIGKILL);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.left.empty());
    EXPECT_GE(waited, std::chrono::milliseconds(4500)) << "killed before its grace period ended";
}

// Started under nohup, the launcher and its child keep ignoring SIGHUP.
TEST_F(Signals, AnIgnoredHangupStaysIgnored) {
    std::map<std::string, std::optional<std::string>> env = {{"PROBE_READY", (dir / "ready").string()},
                                                             {"PROBE_SLEEP_MS", "20000"},
                                                             {"PROBE_ON_TERM", "exit:5"}};
    Process p(app, {.env = env, .before_exec = [] { signal(SIGHUP, SIG_IGN); }});
    ASSERT_TRUE(wait_for_file(dir / "ready", 20));
    ASSERT_EQ(kill(p.pid(), SIGHUP), 0);
    usleep(300 * 1000);
    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    auto r = p.wait();
    EXPECT_EQ(r.code(), 5) << "the hangup ended the run";
    EXPECT_TRUE(r.left.empty());
}

// The same signal twice while the launcher waits: the grace period runs once.
TEST_F(Signals, ARepeatedSignalChangesNothing) {
    auto p = start({{"PROBE_ON_TERM", "exit:9"}});
    ASSERT_EQ(kill(p->pid(), SIGTERM), 0);
    kill(p->pid(), SIGTERM);
    auto r = p->wait();
    EXPECT_EQ(r.code(), 9);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.left.empty());
}

// Ctrl+C reaches launcher and child alike through the terminal: the launcher
// must not pass it on a second time.
TEST(Terminal, CtrlCReachesTheChildOnce) {
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then());
    std::string ready = (dir / "ready").string();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) GTEST_SKIP() << "no pseudo-terminal available: " << strerror(errno);
    if (pid == 0) {
        setenv("PROBE_READY", ready.c_str(), 1);
        setenv("PROBE_COUNT_SIGINT", "1", 1);
        setenv("PROBE_SLEEP_MS", "1500", 1);
        setenv("TMPDIR", dir.path().c_str(), 1);
        execl(app.c_str(), app.c_str(), (char*)nullptr);
        _exit(127);
    }
    std::string out;
    auto drain = [&](int timeout_ms) {
        char buffer[4096];
        struct pollfd pfd = {master, POLLIN, 0};
        while (poll(&pfd, 1, timeout_ms) > 0) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) return false;
            out.append(buffer, (size_t)n);
        }
        return true;
    };
    for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; ++i) drain(10);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << out;
    ASSERT_EQ(write(master, "\x03", 1), 1);
    while (drain(20000)) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_NE(out.find("sigint=1"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Ctrl+C at the instant before the fork, held there by strace delaying the
// fork: the launcher alone has it, the program is not there yet. It must not
// be lost: the run ends by it before the program starts, or the program
// receives it.
TEST(Terminal, CtrlCJustBeforeTheForkIsNotLost) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace";
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then());
    std::string ready = (dir / "ready").string(), report = (dir / "report").string();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) GTEST_SKIP() << "no pseudo-terminal available: " << strerror(errno);
    if (pid == 0) {
        setenv("PROBE_READY", ready.c_str(), 1);
        setenv("PROBE_REPORT", report.c_str(), 1);
        setenv("PROBE_CATCH", "2", 1);
        setenv("PROBE_SLEEP_MS", "200", 1);
        setenv("TMPDIR", dir.path().c_str(), 1);
        // With -o, strace itself keeps Ctrl+C blocked.
        execl("/usr/bin/strace", "strace", "-f", "-o", "/dev/null", "-e", "trace=clone", "-e",
              "inject=clone:delay_enter=2000000:when=1", app.c_str(), (char*)nullptr);
        _exit(127);
    }
    auto drain = [&](int timeout_ms) {
        char buffer[4096];
        struct pollfd pfd = {master, POLLIN, 0};
        while (poll(&pfd, 1, timeout_ms) > 0)
            if (read(master, buffer, sizeof buffer) <= 0) return false;
        return true;
    };
    drain(1000);  // unpacked by now; the fork waits for another second
    bool started_early = access(ready.c_str(), F_OK) == 0;
    ASSERT_EQ(write(master, "\x03", 1), 1);
    while (drain(20000)) {
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    if (started_early) GTEST_SKIP() << "the fork was not held back (strace could not delay it)";
    std::ifstream in(report);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool ended_before = WIFSIGNALED(status) && WTERMSIG(status) == SIGINT && access(ready.c_str(), F_OK) != 0;
    bool received = seen.find("got 2 ") != std::string::npos;
    EXPECT_TRUE(ended_before || received) << "status " << status << ", the program saw:\n" << seen;
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A signal while the files are being written: what was written goes, the
// program never starts, no message, and the launcher ends by that signal, as
// a program that gets it at its very start would. One that the caller had
// ignored stays ignored.
TEST(Extraction, ASignalStopsItAndRemovesEverything) {
    TempDir dir, tmp;
    std::vector<MemoryEntry> files;
    std::string content(256 * 1024, 'z');
    for (int i = 0; i < 200; ++i) {
        content[i % content.size()] = static_cast<char>(i);
        files.push_back({"data/f" + std::to_string(i), 0, "", content});
    }
    auto app = make_app(dir / "app.bin", probe_then(files));
    struct Case {
        int sig;
        bool ignored_on_entry;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGQUIT, false}, {SIGHUP, false},
                 {SIGUSR1, false}, {SIGALRM, false}, {SIGINT, true},   {SIGHUP, true}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.ignored_on_entry ? ", ignored on entry" : ""));
        fs::remove(dir / "ready");
        int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, tmp.path().c_str(), IN_CREATE), 0);
        int sig = c.sig;
        bool ignore = c.ignored_on_entry;
        Process p(app, {.env = {{"PROBE_READY", (dir / "ready").string()}},
                        .tmpdir = tmp.path(),
                        .before_exec = [sig, ignore] {
                            if (ignore) signal(sig, SIG_IGN);
                        }});
        struct pollfd pfd = {watch, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "no target directory appeared";
        kill(p.pid(), c.sig);
        auto r = p.wait();
        close(watch);
        if (c.ignored_on_entry) {
            EXPECT_EQ(r.code(), 0) << r.err;
            EXPECT_TRUE(fs::exists(dir / "ready")) << "the program never started";
        } else {
            EXPECT_EQ(r.signal(), c.sig) << r.out << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(dir / "ready")) << "the program was started";
        }
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "something was left behind";
    }
}

// The launcher's own writes fail: a file-size limit below a record
// (ulimit -f), and standard output or error a pipe nobody reads any more.
// Each is a write error: its message where it can still be read, the
// removal, status 2; never a signal that leaves the directory behind.
TEST(OwnWrites, AFailedWriteIsAWriteError) {
    TempDir dir;
    auto big = make_app(dir / "big.bin", probe_then({{"data/big", 0, "", noise(256 * 1024, 3)}}));
    // A frame whose checksum does not match: every record is written first.
    std::string stream = pack::encode_entry_stream(probe_then({{"data/x", 0, "", "x"}}));
    auto broken = dir / "broken.bin";
    pack::write_executable(broken, pack::attach(launcher_stub(), raw_frame(stream, {.checksum = Checksum::bad})));
    auto limit_files = [] {
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    auto closed_pipe_at = [](int fd) {
        int ends[2];
        if (pipe(ends) == 0) {
            close(ends[0]);
            dup2(ends[1], fd);
            close(ends[1]);
        }
    };
    struct Case {
        const char* name;
        fs::path app;
        std::function<void()> setup;
        std::string out, err;
    } cases[] = {
        {"file-size limit", big, limit_files, "", "Error, couldn't unpack file to target path.: File too large\n"},
        {"file-size limit, standard error closed", big, [&] { limit_files(); closed_pipe_at(2); }, "", ""},
        {"decode failure", broken, [] {}, "Error, couldn't decode attached data.\n", ""},
        {"decode failure, standard output closed", broken, [&] { closed_pipe_at(1); }, "", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.app, {.before_exec = c.setup});
        EXPECT_EQ(r.code(), 2) << "ended by " << strsignal(r.signal());
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.left.empty()) << "left behind: " << r.left.front();
    }
}

// As the first process of a container the launcher inherits every orphan:
// it collects them all, and their ends neither shorten the grace period of a
// SIGTERM nor decide how the launcher ends.
class Container : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a new PID namespace needs root";
        if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare (util-linux)";
        app = make_app(dir / "app.bin", probe_then());
    }
    RunOptions options(std::map<std::string, std::optional<std::string>> env) {
        env["PROBE_READY"] = (dir / "ready").string();
        return {.args = {"--pid", "--fork", "--mount-proc", app.string()}, .env = env};
    }
    TempDir dir;
    fs::path app;
};

TEST_F(Container, NoOrphanStaysAZombie) {
    auto r = run("/usr/bin/unshare", options({{"PROBE_ORPHANS", "5"}, {"PROBE_SLEEP_MS", "1500"}}));
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.value("ppid"), "1") << "the launcher is not the namespace's first process";
    EXPECT_EQ(r.value("zombies"), "0");
    EXPECT_TRUE(r.left.empty());
}

TEST_F(Container, OrphansEndingDoNotShortenTheGracePeriod) {
    // 30 orphans end one every 100 ms while the period runs.
    Process p("/usr/bin/unshare",
              options({{"PROBE_ORPHANS", "30"}, {"PROBE_IGNORE", "15"}, {"PROBE_SLEEP_MS", "30000"}}));
    ASSERT_TRUE(wait_for_file(dir / "ready", 20));
    std::ifstream children("/proc/" + std::to_string(p.pid()) + "/task/" + std::to_string(p.pid()) + "/children");
    pid_t launcher = 0;
    ASSERT_TRUE(children >> launcher) << "unshare has no child";
    auto sent = Clock::now();
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    auto r = p.wait();
    double waited = std::chrono::duration<double>(Clock::now() - sent).count();
    // PID 1 cannot end itself by a signal: it exits 128 + SIGKILL.
    EXPECT_TRUE(r.code() == 128 + SIGKILL || r.signal() == SIGKILL) << r.wait_status;
    EXPECT_GE(waited, 4.8) << "the grace period was cut short";
    EXPECT_LT(waited, 8.0) << "the grace period ran long";
    EXPECT_TRUE(r.left.empty());
}

}  // namespace
}  // namespace torvel::test
