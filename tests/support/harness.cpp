/*
 * Builds packed executables and runs them as child processes under controlled conditions. make_app
 * encodes the entries, compresses them into one frame and attaches the result to the launcher
 * stub. The Process constructor forks and execs with a prepared argv, environment, umask, signal
 * state and pipes for stdout and stderr. wait() drains both pipes until end of file, then reaps
 * the child and lists the onefile_* entries left in its TMPDIR. The destructor kills and reaps a
 * child that was never waited for. run is construct-then-wait.
 */
#include "tests/support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/layout.h"

extern char** environ;

namespace torvel::test {

// These paths are preprocessor macros, not looked up at run time.
std::string launcher_stub() { return pack::read_file(TORVEL_LAUNCHER_PATH); }
fs::path probe_path() { return TORVEL_PROBE_PATH; }
std::string probe_program() { return pack::read_file(probe_path()); }
fs::path tool_path() { return TORVEL_TOOL_PATH; }

std::vector<MemoryEntry> probe_then(std::vector<MemoryEntry> more) {
    std::vector<MemoryEntry> all;
    // The probe comes first so that it is the program entry; the rest follow in their given order.
    all.push_back({"probe", layout::FLAG_EXECUTABLE, "", probe_program()});
    for (auto& e : more) all.push_back(std::move(e));
    return all;
}

fs::path make_app(const fs::path& file, std::span<const MemoryEntry> entries) {
    // The static means the stub is read from disk only once per process and then reused by every
    // later call.
    static const std::string stub = launcher_stub();
    pack::write_executable(file, pack::attach(stub, pack::compress_frame(pack::encode_entry_stream(entries), 1)));
    return file;
}

bool RunResult::exited() const { return WIFEXITED(wait_status); }
// A child ended by a signal has no exit code, so this returns -1 and signal() gives the number.
int RunResult::code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
int RunResult::signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

std::vector<std::string> RunResult::lines(const std::string& prefix) const {
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

std::string RunResult::value(const std::string& key) const {
    auto found = lines(key + "=");
    // For example, key "pid" with the line "pid=123" gives "123"; an absent key gives "<missing>",
    // which is distinct from an empty value.
    return found.empty() ? std::string("<missing>") : found.front().substr(key.size() + 1);
}

Process::Process(const fs::path& exe, const RunOptions& options) {
    fs::path tmpdir;
    if (options.tmpdir) {
        tmpdir = *options.tmpdir;
    } else {
        // The directory belongs to the Process, so it still exists when wait() lists the
        // leftovers.
        own_tmp_.emplace();
        tmpdir = own_tmp_->path();
    }
    result_.tmpdir = tmpdir;

    std::vector<std::string> env_strings;
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        auto eq = s.find('=');
        if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // These two are dropped from the inherited environment, so the launcher sees them only if
    // options.env sets them.
    env.erase("TORVEL_ONEFILE_START");
    env.erase("TORVEL_ONEFILE_PARENT");
    // TMPDIR is set before options.env is applied, so a test can still override it or unset it.
    env["TMPDIR"] = tmpdir.string();
    for (auto& [k, v] : options.env) env[k] = v;
    // Entries holding nullopt are left out, which is how options.env unsets a variable.
    for (auto& [k, v] : env)
        if (v) env_strings.push_back(k + "=" + *v);

    std::vector<std::string> arg_strings;
    arg_strings.push_back(options.argv0 ? *options.argv0 : exe.string());
    for (auto& a : options.args) arg_strings.push_back(a);

    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the original pipe descriptors from surviving execve. Only the dup2 copies on
    // 1 and 2 survive, because dup2 does not carry the close-on-exec flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    std::vector<char*> argv, envp;
    // With no_argv, argv holds only the null pointer, so the program starts with argc 0.
    if (!options.no_argv)
        for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_string = exe.string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        // Only 0, 1 and 2 reach the launcher, as from a shell.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        umask(options.umask);
        sigset_t none;
        sigemptyset(&none);
        // execve keeps the blocked mask and ignored dispositions. Resetting them here stops the
        // test runner's own signal state from reaching the launcher.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGPIPE}) ::signal(s, SIG_DFL);
        // Exit code 126 tells a failed chdir apart from 127, which means a failed execve.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        if (options.allow_core) {
            struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
            setrlimit(RLIMIT_CORE, &unlimited);
        }
        std::string own_pid;
        if (!options.env_own_pid.empty()) {
            // getpid() in the child is already the launcher's pid, because execve keeps the pid.
            // own_pid stays alive until execve, since envp points into it.
            own_pid = options.env_own_pid + "=" + std::to_string(getpid());
            envp.insert(envp.begin(), own_pid.data());
        }
        if (options.before_exec) options.before_exec();
        execve(exe_string.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write ends, so that reads see end of file once the child side has
    // closed them.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

RunResult Process::wait() {
    // Both pipes are polled together, so a child that fills one pipe is not blocked while the
    // other pipe is being read.
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, so that end of file on a closed pipe is
            // seen and that stream is retired.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result_.out : result_.err).append(buffer, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    while (waitpid(pid_, &result_.wait_status, 0) < 0 && errno == EINTR) {
    }
    // Clearing pid_ stops the destructor from killing or reaping a child that is already reaped.
    pid_ = -1;
    result_.left = leftovers(result_.tmpdir);
    return result_;
}

RunResult run(const fs::path& exe, const RunOptions& options) {
    Process process(exe, options);
    return process.wait();
}

std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code overload makes a missing directory give an empty list instead of throwing.
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("onefile_", 0) == 0) found.push_back(e.path());
    return found;
}

bool wait_for_file(const fs::path& path, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (access(path.c_str(), F_OK) == 0) return true;
        // The path is checked every 5 ms until the deadline; a path that appears after the
        // deadline is not seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace torvel::test
