// Many launchers at once: copies that share one start stamp, a launcher
// inside a launcher, and launchers whose predicted directory names are
// being planted with links while they start.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "common/layout.h"
#include "tests/fault/support.h"

namespace torvel::test {
namespace {

constexpr double HANG_SECONDS = 60;

TEST(Concurrency, CopiesSharingAStartStampGetTheirOwnDirectories) {
    TempDir dir;
    auto app = make_app(dir / "app", probe_then({{"lib/data", 0, "", noise(256 << 10, 1)}}));
    // The same stamp, as every child of one parent inherits it: only the
    // process id tells the directories apart.
    RunOptions options{.env = {{"TORVEL_ONEFILE_START", "1700000000_1"}, {"PROBE_SLEEP_MS", "200"}},
                       .tmpdir = dir.path()};
    std::vector<std::unique_ptr<Process>> processes;
    for (int i = 0; i < 20; ++i) processes.push_back(std::make_unique<Process>(app, options));

    std::set<std::string> roots;
    for (auto& p : processes) {
        bool hung = false;
        RunResult r = wait_or_kill(*p, HANG_SECONDS, &hung);
        ASSERT_FALSE(hung);
        EXPECT_EQ(r.code(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.lines("tree file").size(), 2u) << r.out;  // probe and lib/data, whole
        roots.insert(r.value("root"));
    }
    EXPECT_EQ(roots.size(), 20u);
    for (auto& root : roots) EXPECT_TRUE(std::regex_match(root, std::regex(".*/onefile_[0-9]+_1700000000_1"))) << root;
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(Concurrency, ALauncherInsideALauncher) {
    TempDir dir;
    // The outer program is a script that runs the inner packed app, carried
    // as one of the outer records.
    std::string inner = pack::read_file(make_app(dir / "inner", probe_then()));
    std::string script =
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "echo \"outer=$here\"\n"
        "\"$here/inner\" \"$@\"\n"
        "status=$?\n"
        "echo \"outer-saw=$(ls -d \"$here\" 2>/dev/null)\"\n"
        "exit $status\n";
    auto app = make_app(dir / "outer", std::vector<MemoryEntry>{{"run.sh", layout::FLAG_EXECUTABLE, "", script},
                                                                 {"inner", layout::FLAG_EXECUTABLE, "", inner}});
    auto r = run(app, {.args = {"a b", "c"}, .env = {{"PROBE_EXIT", "7"}}, .tmpdir = dir / "tmp"});

    EXPECT_EQ(r.code(), 7) << r.err;
    EXPECT_EQ(r.err, "");
    std::string outer = r.value("outer"), inner_root = r.value("root");
    EXPECT_EQ(outer.rfind((dir / "tmp").string() + "/onefile_", 0), 0u) << outer;
    EXPECT_EQ(inner_root.rfind((dir / "tmp").string() + "/onefile_", 0), 0u) << inner_root;
    EXPECT_NE(outer, inner_root);
    EXPECT_EQ(r.value("outer-saw"), outer) << "the outer directory vanished while its program ran";
    EXPECT_EQ(r.value("arg[1]"), "a b");
    EXPECT_EQ(r.value("arg[2]"), "c");
    EXPECT_TRUE(r.left.empty()) << r.left.front();
}

// The next process ids, as far as the kernel's last one predicts them.
std::vector<pid_t> predicted_pids(int count) {
    long last = 0, max = 32768;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> last;
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    std::vector<pid_t> pids;
    for (int i = 1; i <= count; ++i) {
        long pid = last + i;
        if (pid >= max) pid = 300 + (pid - max);  // where the kernel wraps
        pids.push_back((pid_t)pid);
    }
    return pids;
}

TEST(Concurrency, PlantedLinksAreNeverWrittenThrough) {
    TempDir dir;
    fs::path tmpdir = dir / "tmp", watched = dir / "watched";
    fs::create_directories(tmpdir);
    fs::create_directories(watched);
    auto app = make_app(dir / "app", probe_then({{"sub/file", 0, "", "payload"}}));
    const std::string stamp = "1700000000_2";

    // The attacker keeps links at the names the next launchers will pick:
    // to the watched directory, and dangling into it.
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        for (unsigned round = 0; !stop; ++round) {
            for (pid_t pid : predicted_pids(64)) {
                fs::path name = tmpdir / ("onefile_" + std::to_string(pid) + "_" + stamp);
                fs::path target = (pid + round) % 2 ? watched : watched / "made-through-link";
                symlink(target.c_str(), name.c_str());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    int refused = 0, ran = 0;
    const std::regex refusal("Error, target directory '(.*)' already exists; not unpacking into it\\.\n");
    for (int i = 0; i < 30; ++i) {
        Process process(app, {.env = {{"TORVEL_ONEFILE_START", stamp}}, .tmpdir = tmpdir});
        bool hung = false;
        RunResult r = wait_or_kill(process, HANG_SECONDS, &hung);
        ASSERT_FALSE(hung);
        std::smatch m;
        if (r.code() == 0) {
            ++ran;
            EXPECT_EQ(r.err, "");
        } else if (std::regex_match(r.err, m, refusal)) {
            ++refused;
            EXPECT_EQ(r.code(), 2);
            // What it refused is still there, untouched.
            EXPECT_TRUE(fs::is_symlink(fs::path(m[1].str()))) << m[1];
        } else {
            ADD_FAILURE() << "status " << r.wait_status << ", err: " << r.err;
        }
        EXPECT_TRUE(fs::is_empty(watched)) << "a launcher wrote through a planted link";
    }
    stop = true;
    attacker.join();
    std::cout << "  refused " << refused << ", ran " << ran << "\n";
    EXPECT_TRUE(fs::is_empty(watched));
    // The attack has to have reached some launchers for the test to mean
    // anything; 64 predicted ids ahead make a miss of all 30 unlikely.
    EXPECT_GT(refused, 0) << "no launcher met a planted link; the predictions missed";
}

}  // namespace
}  // namespace torvel::test
