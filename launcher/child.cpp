#include "launcher/child.h"

#include <errno.h>
#include <libgen.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/bounded.h"
#include "common/fail.h"
#include "launcher/cleanup.h"
#include "launcher/state.h"
#include "paths/self_path.h"

static char self_dir[layout::PATH_CAPACITY + 1];

// Written with write(2) only: the child must not flush stdio buffers it
// inherited from the launcher.
static void child_write(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= (size_t)n;
    }
}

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

[[noreturn]] static void run_child(char** argv, pid_t launcher_pid, const sigset_t* inherited_mask) {
    set_failure_cleanup(nullptr);  // the directory belongs to the parent
    restore_inherited_signals(inherited_mask);
    pass_socket_activation(launcher_pid);

    static char* lone_argv[2];
    if (argv[0] == nullptr) {
        lone_argv[0] = const_cast<char*>(self_path());
        argv = lone_argv;
    } else {
        argv[0] = const_cast<char*>(self_path());
    }
    execv(program_entry_path, argv);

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

int run_program_entry(char** argv) {
    copy_bounded(self_dir, self_path(), sizeof self_dir);
    setenv("TORVEL_ONEFILE_DIRECTORY", dirname(self_dir), 1);
    setenv("TORVEL_ORIGINAL_ARGV0", argv[0] ? argv[0] : "", 1);

    // From here to the end the termination signals and SIGCHLD are only
    // taken inside sigsuspend (see the signal plan in cleanup.cpp).
    sigset_t inherited_mask, wait_mask;
    block_termination_signals(&inherited_mask, &wait_mask);
    stop_if_terminated();

    fflush(stdout);
    fflush(stderr);
    pid_t launcher_pid = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        stop_child_and_clean();
        fatal_errno("Error, couldn't launch child (fork)", error);
    }
    if (pid == 0) run_child(argv, launcher_pid, &inherited_mask);
    child_pid = pid;

    bool wait_failed = false;
    for (;;) {
        int status = 0;
        pid_t result = waitpid(child_pid, &status, WNOHANG);
        if (result == child_pid) {
            record_child_status(status);
            break;
        }
        if (result < 0 && errno != EINTR) {
            wait_failed = errno != ECHILD;  // ECHILD: collected elsewhere, status 0
            break;
        }
        if (result == 0) {
            if (termination_requested()) {
                stop_child_and_clean();  // the grace period; collects the child
                break;
            }
            sigsuspend(&wait_mask);
        }
    }
    stop_child_and_clean();
    return wait_failed ? 2 << 8 : child_wait_status();
}

// The launcher is transparent: whoever started it sees what they would have
// seen running the program directly. An exit code passes through unchanged; a
// child ended by a signal makes the launcher end by the same signal (with no
// core file of its own), not exit 0 as if all went well.
int exit_status_of_child(int wait_status) {
    if (WIFSIGNALED(wait_status)) end_by_signal(WTERMSIG(wait_status));
    return WEXITSTATUS(wait_status);
}
