#include "launcher/child.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/bounded.h"
#include "common/fail.h"
#include "common/io.h"
#include "launcher/cleanup.h"
#include "launcher/state.h"
#include "paths/self_path.h"

static char self_dir[layout::PATH_CAPACITY + 1];

// Written with write(2) only: the child must not flush stdio buffers it
// inherited from the launcher.
static void child_write(const char* text) { (void)write_full(STDERR_FILENO, text, strlen(text)); }

// Socket activation: systemd passes sockets with LISTEN_PID naming the
// process they are meant for. When that is the launcher, they are meant for
// the program, which checks LISTEN_PID against its own id.
static void pass_socket_activation(pid_t launcher_pid) {
    const char* listen_pid = getenv("LISTEN_PID");
    char number[32];
    snprintf(number, sizeof number, "%d", (int)launcher_pid);
    if (listen_pid && strcmp(listen_pid, number) == 0) {
        snprintf(number, sizeof number, "%d", (int)getpid());
        setenv("LISTEN_PID", number, 1);
    }
}

void set_program_environment(char** argv) {
    copy_bounded(self_dir, self_path(), sizeof self_dir);
    setenv("TORVEL_ONEFILE_DIRECTORY", dirname(self_dir), 1);
    setenv("TORVEL_ORIGINAL_ARGV0", argv[0] ? argv[0] : "", 1);
}

char** program_argv(char** argv) {
    static char* lone_argv[2];
    if (argv[0] == nullptr) argv = lone_argv;
    argv[0] = const_cast<char*>(self_path());
    return argv;
}

// Waits for the parent's go-ahead on `go` (when there is one): until then
// a signal to the launcher ends the run as during unpacking, with the
// program not started.
[[noreturn]] static void run_child(char** argv, pid_t launcher_pid, const sigset_t* inherited_mask, int go) {
    set_failure_cleanup(nullptr);  // the directory belongs to the parent
    if (go >= 0) {
        char byte = 0;
        ssize_t n;
        while ((n = read(go, &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) _exit(2);  // the launcher ended without a go-ahead
        close(go);
    }
    restore_inherited_signals(inherited_mask);
    pass_socket_activation(launcher_pid);

    execv(program_entry_path, program_argv(argv));

    int error = errno;
    char line[512];
    snprintf(line, sizeof line, "Error, couldn't launch child (exec): %s\n", strerror(error));
    child_write(line);
    struct statvfs fs;
    if ((error == EACCES || error == EPERM) && statvfs(target_dir_path, &fs) == 0 &&
        (fs.f_flag & ST_NOEXEC)) {
        child_write("The temporary directory's file system does not allow programs to run "
                    "(mounted noexec); set TMPDIR to a directory on another file system.\n");
    }
    _exit(2);
}

// What the wait learnt about the child.
struct ChildState {
    bool ended = false;
    int status = 0;
    bool stopped = false;
};

// Collects every child that has ended: the program, and, when the launcher
// is the first process of a container, every orphan handed to it. Only the
// program's status is kept. Returns the signal that stopped the program just
// now, or 0.
static int collect_children(ChildState* child) {
    int stop_signal = 0;
    int status = 0;
    pid_t result = waitpid(child_pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
    if (result == child_pid) {
        if (WIFSTOPPED(status)) {
            child->stopped = true;
            stop_signal = WSTOPSIG(status);
        } else if (WIFCONTINUED(status)) {
            child->stopped = false;
        } else {
            child->ended = true;
            child->status = status;
        }
    } else if (result < 0 && errno != EINTR) {
        // ECHILD: collected elsewhere, status 0; anything else: no way to
        // learn how it ends, exit code 2.
        child->ended = true;
        child->status = errno == ECHILD ? 0 : 2 << 8;
        return 0;
    }
    for (;;) {
        status = 0;
        result = waitpid(-1, &status, WNOHANG);
        if (result <= 0) break;
        if (result == child_pid) {
            child->ended = true;
            child->status = status;
        }
    }
    return stop_signal;
}

static long long monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Five seconds of real time from the signal, whatever else wakes the wait.
static constexpr long long GRACE_NS = 5000000000LL;

int run_program_entry(char** argv) {
    set_program_environment(argv);

    // From here to the end the handled signals are taken only at chosen
    // moments (see the signal plan in cleanup.cpp).
    sigset_t inherited_mask, wait_mask;
    block_handled_signals(&inherited_mask, &wait_mask);
    stop_if_terminated();
    take_over_job_control();

    // A signal that arrives between the last check and the fork would stay
    // with the launcher alone. So the child starts the program only on a
    // go-ahead, given after one more check; without a pipe the child goes
    // at once.
    int go[2] = {-1, -1};
    if (pipe2(go, O_CLOEXEC) != 0) go[0] = go[1] = -1;

    fflush(stdout);
    fflush(stderr);
    pid_t launcher_pid = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        remove_target_dir();
        fatal_errno("Error, couldn't launch child (fork)", error);
    }
    if (pid == 0) {
        if (go[1] >= 0) close(go[1]);
        run_child(argv, launcher_pid, &inherited_mask, go[0]);
    }
    child_pid = pid;
    if (go[0] >= 0) {
        close(go[0]);
        record_pending_signals(&wait_mask);
        stop_if_terminated();
        (void)!write(go[1], "", 1);
        close(go[1]);
    }

    ChildState child;
    long long kill_at = 0;  // 0: no grace period running
    for (;;) {
        int stop_signal = collect_children(&child);
        if (child.ended) break;
        if (stop_signal != 0) {
            // The shell must see the job stopped, as it would the program.
            stop_like(stop_signal);
            continue;
        }
        if (pass_on_signals(child_pid, child.stopped)) kill_at = monotonic_ns() + GRACE_NS;
        struct timespec timeout, *wait_for = nullptr;
        if (kill_at != 0) {
            long long left = kill_at - monotonic_ns();
            if (left <= 0) {
                child.status = kill_and_collect(child_pid);
                break;
            }
            timeout = {(time_t)(left / 1000000000LL), (long)(left % 1000000000LL)};
            wait_for = &timeout;
        }
        ppoll(nullptr, 0, wait_for, &wait_mask);
    }
    remove_target_dir();
    return child.status;
}

// The launcher is transparent: whoever started it sees what they would have
// seen running the program directly. An exit code passes through unchanged; a
// child ended by a signal makes the launcher end by the same signal (with no
// core file of its own), not exit 0 as if all went well.
int exit_status_of_child(int wait_status) {
    if (WIFSIGNALED(wait_status)) end_by_signal(WTERMSIG(wait_status));
    return WEXITSTATUS(wait_status);
}
