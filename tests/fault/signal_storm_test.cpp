// Signals at random moments: before the handlers exist, during extraction,
// while the program runs and after it ended. Whatever the moment,
// the launcher ends by that signal or with its program's status, says
// nothing, leaves no directory and no program behind, and does not hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "common/layout.h"
#include "tests/fault/support.h"

namespace torvel::test {
namespace {

// 60 runs keep CI around half a minute (30 under the sanitizers);
// TORVEL_STORM_RUNS asks for more.
int storm_runs() {
    if (const char* runs = getenv("TORVEL_STORM_RUNS")) return atoi(runs);
#ifdef TORVEL_SANITIZED
    return 30;
#else
    return 60;
#endif
}

// Grace period (25 polls of 200 ms) plus a wide margin: only a hang fails.
constexpr double HANG_SECONDS = 60;

TEST(SignalStorm, EveryMomentEndsCleanly) {
    // A quit must not leave core files of the launcher behind.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);

    // Thousands of small records and some bulk make extraction last long
    // enough to be hit in the middle.
    TempDir dir;
    std::vector<MemoryEntry> more;
    for (int i = 0; i < 2000; ++i)
        more.push_back({"d" + std::to_string(i % 20) + "/f" + std::to_string(i), 0, "", noise(2048, i)});
    more.push_back({"bulk", 0, "", noise(16u << 20, 7)});
    auto app = make_app(dir / "app", probe_then(std::move(more)));
    RunOptions options{.env = {{"PROBE_SLEEP_MS", "300"}}};

    // One quiet run sets the span over which the moments are drawn.
    auto start = std::chrono::steady_clock::now();
    auto quiet = run(app, options);
    double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(quiet.code(), 0) << quiet.err;
    ASSERT_TRUE(quiet.left.empty());

    // Those that ask the launcher to end, and others whose default action
    // ends a process.
    const int signals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE};
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> moment(0, span * 1.1);
    std::map<std::string, int> endings;
    for (int i = 0; i < storm_runs(); ++i) {
        int signal = signals[i % std::size(signals)];
        double delay = moment(random);
        Process process(app, options);
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        kill(process.pid(), signal);
        bool hung = false;
        RunResult r = wait_or_kill(process, HANG_SECONDS, &hung);

        SCOPED_TRACE("run " + std::to_string(i) + ", signal " + std::to_string(signal) + " after " +
                     std::to_string(delay) + " s");
        ASSERT_FALSE(hung) << "the launcher did not end";
        bool by_signal = r.signal() == signal;
        bool program_finished = r.code() == 0 && r.out.find("argc=") != std::string::npos;
        EXPECT_TRUE(by_signal || program_finished)
            << "status " << r.wait_status << ", out: " << r.out << "\nerr: " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
        EXPECT_TRUE(r.left.empty()) << r.left.front();
        // The launcher waits for its program before it ends.
        if (auto pid = r.value("pid"); pid != "<missing>") {
            EXPECT_FALSE(process_exists(std::stoi(pid))) << "the program outlived the launcher";
        }
        bool program_ran = r.out.find("argc=") != std::string::npos;
        ++endings[by_signal ? (program_ran ? "signal while running" : "signal before running")
                            : "program finished"];
    }
    for (auto& [what, count] : endings) std::cout << "  " << what << ": " << count << "\n";
}

}  // namespace
}  // namespace torvel::test
