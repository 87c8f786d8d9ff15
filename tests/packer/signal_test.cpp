// pack and the signals that end it: the temporary output goes with it, and a
// signal that was ignored when pack started stays ignored (nohup, background
// jobs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/packer/support.h"

namespace torvel::packer_test {
namespace {

struct SignalCase {
    int sig;
    bool inherited_ignored;
    friend void PrintTo(const SignalCase& c, std::ostream* os) {
        *os << strsignal(c.sig) << (c.inherited_ignored ? " ignored" : " default");
    }
};

class PackSignals : public testing::TestWithParam<SignalCase> {};

// The launcher stub is read from a named pipe, so pack waits in a known place
// (its temporary output already made) until the test writes the stub.
TEST_P(PackSignals, KeepIgnoredOnesAndCleanUpOnOthers) {
    const SignalCase& c = GetParam();
    Scratch s;
    write_file(s / "in/app", "#!/bin/sh\n", 0755);
    fs::create_directories(s / "out");
    const std::string fifo = s / "stub", out = s / "out/app.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(c.sig, c.inherited_ignored ? SIG_IGN : SIG_DFL);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(TORVEL_ONEFILE, TORVEL_ONEFILE, "pack", "-q", "-l", "1", "--launcher", fifo.c_str(), "-o",
                out.c_str(), (s / "in").c_str(), nullptr);
        ::_exit(127);
    }
    // The temporary output exists once the handlers are in place.
    for (int i = 0; i < 1000 && entries_of(s / "out").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(entries_of(s / "out").empty()) << "pack never made its temporary output";
    ASSERT_EQ(::kill(pid, c.sig), 0);

    if (c.inherited_ignored) {
        // Still alive: give it the stub once it opens the pipe. A writer
        // cannot open before a reader does (ENXIO), and must not block if
        // pack is gone.
        int w = -1;
        for (int i = 0; i < 2000 && w < 0; ++i) {
            w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w < 0 && (errno != ENXIO || ::waitpid(pid, nullptr, WNOHANG) != 0)) break;
            if (w < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(w, 0) << "pack never opened the stub: " << std::strerror(errno);
        const std::string stub = fake_stub();
        ASSERT_EQ(::write(w, stub.data(), stub.size()), static_cast<ssize_t>(stub.size()));
        ::close(w);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    if (c.inherited_ignored) {
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "wait status " << ws;
        EXPECT_EQ(entries_of(s / "out"), std::vector<std::string>{"app.bin"});
    } else {
        EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == c.sig) << "wait status " << ws;
        EXPECT_TRUE(entries_of(s / "out").empty()) << "left behind: " << entries_of(s / "out").front();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PackSignals,
                         testing::Values(SignalCase{SIGHUP, true}, SignalCase{SIGHUP, false},
                                         SignalCase{SIGINT, true}, SignalCase{SIGINT, false},
                                         SignalCase{SIGTERM, false}));

}  // namespace
}  // namespace torvel::packer_test
