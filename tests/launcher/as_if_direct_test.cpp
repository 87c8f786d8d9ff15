// As if run directly: each scenario runs twice, once with the probe started
// directly and once through the packed file, and the two runs are compared:
// what the probe saw (the signals it caught, with si_code, and what it was
// given ignored or blocked), what the caller saw (how the job ended, whether
// it stopped, how long it took) and what was left in TMPDIR.
//
// The caller is a small job-control shell on a pseudo-terminal: it runs the
// job in a process group of its own, in the foreground or not, and reports
// every stop, continuation and end, as an interactive shell would notice
// them. The hangup scenario has no shell: the job leads its session itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "tests/support/harness.h"

namespace torvel::test {
namespace {

using Clock = std::chrono::steady_clock;

enum class Caller { shell_foreground, shell_background, session_leader };
enum class Trigger { key, kill_job, kill_group, hangup, none };

struct Scenario {
    const char* name;
    Caller caller;
    std::map<std::string, std::string> env;  // for the probe
    std::vector<int> job_ignores;             // ignored when the job starts, as `sh` does for `app &`
    Trigger trigger;
    int value;                                // the key, or the signal
    // The launcher passes a signal on with si_code SI_USER where the probe,
    // run directly, had it from the kernel (SI_KERNEL): a hangup of a
    // session the launcher leads.
    bool forwarded_from_kernel = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

struct Observed {
    std::vector<std::string> report;  // the probe's PROBE_REPORT lines
    int wait_status = -1;             // as the caller saw the job end; -1: it never ended
    bool stopped = false;             // the caller saw the job stop
    double seconds = 0;               // from the trigger to the end
    std::vector<fs::path> left;       // in TMPDIR
    bool started = false;             // the probe ran
};

std::string status_text(int status) {
    if (status < 0) return "never ended";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// What the shell tells the test, one record per event.
struct Event {
    char kind;  // 'p' the job's pid, 's' stopped (value: signal), 'c' continued, 'x' ended (value: status)
    int value;
};

void send_event(int fd, char kind, int value) {
    Event e = {kind, value};
    (void)!write(fd, &e, sizeof e);
}

// Runs in a child of a test process that has threads: system calls only.
[[noreturn]] void run_shell(const Scenario& s, const char* exe, char** argv, char** envp, int events) {
    signal(SIGTTOU, SIG_IGN);  // the shell hands the terminal over
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        if (s.caller == Caller::shell_foreground) tcsetpgrp(0, getpid());
        struct sigaction plain = {};
        plain.sa_handler = SIG_DFL;
        for (int sig = 1; sig < 32; ++sig) sigaction(sig, &plain, nullptr);
        for (int sig : s.job_ignores) signal(sig, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        close(events);
        execve(exe, argv, envp);
        _exit(127);
    }
    setpgid(job, job);
    if (s.caller == Caller::shell_foreground) tcsetpgrp(0, job);
    send_event(events, 'p', job);
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED | WCONTINUED) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (WIFSTOPPED(status)) {
            send_event(events, 's', WSTOPSIG(status));
        } else if (WIFCONTINUED(status)) {
            send_event(events, 'c', 0);
        } else {
            send_event(events, 'x', status);
            _exit(0);
        }
    }
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Observed run_scenario(const Scenario& s, const fs::path& exe) {
    TempDir tmp, scratch;
    fs::path ready = scratch / "ready", report = scratch / "report";
    std::vector<std::string> env_strings = {"TMPDIR=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                                            "PROBE_READY=" + ready.string(), "PROBE_REPORT=" + report.string()};
    for (auto& [k, v] : s.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_string = exe.string();
    std::vector<char*> argv = {exe_string.data(), nullptr};

    int events[2];
    if (pipe2(events, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The direct and the packed run go on at the same time in two threads.
    // Neither may hold the other's terminal open, or closing a master would
    // not hang its terminal up: the master is made close-on-exec before the
    // other thread can fork, and each child keeps only its own descriptors.
    static std::mutex forking;
    int master = -1;
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(forking);
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid > 0) fcntl(master, F_SETFD, FD_CLOEXEC);
    }
    if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + strerror(errno));
    if (pid == 0) {
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != events[1]) close(fd);
        if (s.caller == Caller::session_leader) {
            execve(exe_string.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        run_shell(s, exe_string.c_str(), argv.data(), envp.data(), events[1]);
    }
    close(events[1]);
    pid_t job = s.caller == Caller::session_leader ? pid : -1;

    Observed o;
    auto until = Clock::now() + std::chrono::seconds(30);  // only a hang runs this long
    Clock::time_point triggered{};
    bool ended = false;
    while (!ended && Clock::now() < until) {
        struct pollfd fds[2] = {{master, POLLIN, 0}, {events[0], POLLIN, 0}};
        poll(fds, 2, 10);  // a closed master (-1) is skipped
        if (fds[0].revents & POLLIN) {
            char buffer[4096];  // what the job prints is not looked at, only drained
            (void)!read(master, buffer, sizeof buffer);
        }
        Event e;
        if ((fds[1].revents & POLLIN) && read(events[0], &e, sizeof e) == sizeof e) {
            if (e.kind == 'p') job = e.value;
            if (e.kind == 's') {
                o.stopped = true;
                // `kill -CONT` to the job, as the scenario asks.
                usleep(100 * 1000);
                kill(job, SIGCONT);
            }
            if (e.kind == 'x') {
                o.wait_status = e.value;
                ended = true;
            }
        }
        if (s.caller == Caller::session_leader) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                o.wait_status = status;
                ended = true;
                pid = -1;
            }
        }
        if (triggered == Clock::time_point{} && job > 0 && access(ready.c_str(), F_OK) == 0) {
            o.started = true;
            triggered = Clock::now();
            switch (s.trigger) {
            case Trigger::key: {
                char key = static_cast<char>(s.value);
                (void)!write(master, &key, 1);
                break;
            }
            case Trigger::kill_job: kill(job, s.value); break;
            case Trigger::kill_group: kill(-job, s.value); break;
            case Trigger::hangup:
                close(master);
                master = -1;
                break;
            case Trigger::none: break;
            }
        }
    }
    if (triggered != Clock::time_point{}) o.seconds = std::chrono::duration<double>(Clock::now() - triggered).count();
    if (!ended && job > 0) {
        kill(-job, SIGKILL);
        kill(job, SIGKILL);
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
    close(events[0]);
    o.report = read_lines(report);
    o.left = leftovers(tmp.path());
    return o;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (auto& l : lines) text += l + "\n";
    return text;
}

class AsIfDirect : public ::testing::TestWithParam<Scenario> {};

TEST_P(AsIfDirect, TheSameAsADirectRun) {
    const Scenario& s = GetParam();
    TempDir dir;
    // The probe runs directly from a folder of its own, as it would from
    // the target directory.
    fs::create_directory(dir / "direct");
    fs::copy_file(probe_path(), dir / "direct" / "probe");
    fs::permissions(dir / "direct" / "probe", fs::perms::owner_all);
    auto app = make_app(dir / "app.bin", probe_then());

    auto direct_run = std::async(std::launch::async, [&] { return run_scenario(s, dir / "direct" / "probe"); });
    Observed packed = run_scenario(s, app);
    Observed direct = direct_run.get();

    ASSERT_TRUE(direct.started) << "the probe never ran directly";
    ASSERT_TRUE(packed.started) << "the packed probe never ran";
    std::vector<std::string> expected = direct.report;
    if (s.forwarded_from_kernel) {
        for (auto& line : expected)
            if (line.rfind("got ", 0) == 0 && line.ends_with(" " + std::to_string(SI_KERNEL)))
                line = line.substr(0, line.rfind(' ')) + " " + std::to_string(SI_USER);
    }
    EXPECT_EQ(joined(packed.report), joined(expected)) << "what the program saw";
    EXPECT_EQ(status_text(packed.wait_status), status_text(direct.wait_status)) << "how the job ended";
    EXPECT_EQ(packed.stopped, direct.stopped) << "whether the job stopped";
    EXPECT_NEAR(packed.seconds, direct.seconds, 1.5) << "how long the job took after the trigger";
    EXPECT_TRUE(packed.left.empty()) << "left in TMPDIR: " << packed.left.front();
    EXPECT_TRUE(direct.left.empty());
}

// Probes that outlive the launcher's grace period (5 s) after their signal
// show that it never started.
const Scenario scenarios[] = {
    {"CtrlCToAProgramThatSurvivesIt", Caller::shell_foreground,
     {{"PROBE_CATCH", "2"}, {"PROBE_SLEEP_MS", "6000"}}, {}, Trigger::key, '\x03'},
    {"CtrlBackslashToAProgramThatSurvivesIt", Caller::shell_foreground,
     {{"PROBE_CATCH", "3"}, {"PROBE_SLEEP_MS", "6000"}}, {}, Trigger::key, '\x1c'},
    {"HangupOfASessionTheJobLeads", Caller::session_leader,
     {{"PROBE_CATCH", "1"}, {"PROBE_END_AFTER", "1"}, {"PROBE_SLEEP_MS", "20000"}}, {}, Trigger::hangup, 0,
     true},
    {"BackgroundJobWithInterruptIgnoredThenInterruptToTheGroup", Caller::shell_background,
     {{"PROBE_SLEEP_MS", "6000"}}, {SIGINT, SIGQUIT}, Trigger::kill_group, SIGINT},
    {"Usr1ToTheJob", Caller::shell_foreground,
     {{"PROBE_CATCH", "10"}, {"PROBE_END_AFTER", "1"}, {"PROBE_SLEEP_MS", "20000"}}, {}, Trigger::kill_job,
     SIGUSR1},
    {"AlarmToTheJob", Caller::shell_foreground, {{"PROBE_SLEEP_MS", "20000"}}, {}, Trigger::kill_job, SIGALRM},
    {"PowerFailureToAJobThatIgnoresIt", Caller::shell_foreground, {{"PROBE_SLEEP_MS", "1000"}}, {SIGPWR},
     Trigger::kill_job, SIGPWR},
    {"TheProgramStopsItselfThenContinueTheJob", Caller::shell_foreground,
     {{"PROBE_STOP_SELF", "19"}, {"PROBE_CATCH", "18"}, {"PROBE_SLEEP_MS", "300"}}, {}, Trigger::none, 0},
    {"TheProgramRaisesTerminalStop", Caller::shell_foreground,
     {{"PROBE_STOP_SELF", "20"}, {"PROBE_CATCH", "18"}, {"PROBE_SLEEP_MS", "300"}}, {}, Trigger::none, 0},
    {"CtrlZThenContinueTheJob", Caller::shell_foreground,
     {{"PROBE_CATCH", "18"}, {"PROBE_SLEEP_MS", "1500"}}, {}, Trigger::key, '\x1a'},
    {"CtrlZToAProgramThatIgnoresIt", Caller::shell_foreground, {{"PROBE_SLEEP_MS", "1500"}}, {SIGTSTP},
     Trigger::key, '\x1a'},
};

INSTANTIATE_TEST_SUITE_P(Table, AsIfDirect, ::testing::ValuesIn(scenarios),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace torvel::test
