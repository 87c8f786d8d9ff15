#include "launcher/cleanup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fail.h"
#include "launcher/state.h"
#include "paths/dirs.h"

// Signal plan.
//
// Which signals. From start-up step 7 on, the launcher takes over every
// signal whose default action ends a process (SIGINT, SIGQUIT, SIGTERM,
// SIGHUP, SIGUSR1, SIGALRM, SIGPIPE, SIGXFSZ, the real-time signals, ...),
// so that none of them can end it with the directory left behind. It leaves
// alone the signals a process raises against its own faults, SIGKILL and
// SIGSTOP, and the signals whose default is to do nothing. The job-control
// signals SIGTSTP, SIGTTIN, SIGTTOU and SIGCONT keep their inherited action
// while the files are unpacked (Ctrl+Z stops the unpacking as it stops any
// program) and are taken over just before the fork.
//
// What the handler writes. on_signal records, and does nothing else:
// - first_signal: the first signal that ends a run that has not started its
//   program yet. A signal that was ignored or blocked on entry is never one
//   (`sh` starts `app &` with SIGINT and SIGQUIT ignored; nohup ignores
//   SIGHUP): the caller asked for it to be ignored.
// - sent_alone[signal]: the signal was sent to the launcher alone and the
//   program has not received it. Everything counts as that except what a
//   terminal sends to its whole foreground group (si_code SI_KERNEL for
//   SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP): the program, in the
//   same group, has it already. A hangup of a terminal whose session the
//   launcher leads (ssh -t, xterm -e, docker run -it) reaches the session
//   leader alone, so that SIGHUP counts as sent to the launcher alone.
// - nothing for SIGPIPE or SIGXFSZ that the kernel sends the launcher for its
//   own write (a closed pipe, a file-size limit): the write fails with EPIPE
//   or EFBIG instead and takes the write-error path, which removes the
//   directory and ends with status 2.
// The handler reads only values fixed before it is installed and writes
// sig_atomic_t values, so it is async-signal-safe and may interrupt anything;
// SA_RESTART resumes what it interrupted.
//
// Who reads the record, always on the main thread:
// - before the program runs, the safe points (stop_if_terminated, after every
//   record and piece written, and once after the fork while the child still
//   waits for its go-ahead): the run ends by first_signal;
// - while the program runs, the handled signals are blocked and the launcher
//   waits in ppoll with them open, so nothing slips in between the test and
//   the sleep. pass_on_signals forwards each sent_alone signal to the child;
//   SIGINT, SIGQUIT, SIGTERM and SIGHUP (not ignored on entry) also start the
//   grace period once. on_child_signal only wakes the wait.
static volatile sig_atomic_t first_signal;
static volatile sig_atomic_t sent_alone[NSIG];

static pid_t launcher_pid;
static bool leads_session;
static bool ignored_on_entry[NSIG];  // ignored or blocked when the launcher started
static bool taken[NSIG];
static struct sigaction inherited_actions[NSIG];
static bool grace_started;

static bool is_job_control(int signal) {
    return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU || signal == SIGCONT;
}

// Signals whose default action ends a process and that the launcher takes over.
static bool ends_by_default(int signal) {
    switch (signal) {
    case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS: case SIGABRT:
    case SIGKILL: case SIGSTOP:
    case SIGCHLD: case SIGURG: case SIGWINCH:
    case SIGTSTP: case SIGTTIN: case SIGTTOU: case SIGCONT:
        return false;
    default:
        return true;
    }
}

static bool from_terminal(int signal, int code) {
    if (code != SI_KERNEL) return false;
    switch (signal) {
    case SIGINT: case SIGQUIT: case SIGTSTP: case SIGTTIN: case SIGTTOU: return true;
    case SIGHUP: return !leads_session;
    default: return false;
    }
}

static bool asks_to_end(int signal) {
    return (signal == SIGINT || signal == SIGQUIT || signal == SIGTERM || signal == SIGHUP) &&
           !ignored_on_entry[signal];
}

static void on_signal(int signal, siginfo_t* info, void*) {
    int code = info->si_code;
    if ((signal == SIGPIPE || signal == SIGXFSZ) && code == SI_USER && info->si_pid == launcher_pid) return;
    if (!from_terminal(signal, code)) sent_alone[signal] = 1;
    if (first_signal == 0 && !ignored_on_entry[signal] && !is_job_control(signal)) first_signal = signal;
}

static void on_child_signal(int) {}

static void take_over(int signal, const sigset_t* entry_mask) {
    struct sigaction action = {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    if (sigaction(signal, nullptr, &inherited_actions[signal]) != 0) return;  // glibc's own
    ignored_on_entry[signal] =
        inherited_actions[signal].sa_handler == SIG_IGN || sigismember(entry_mask, signal) == 1;
    if (sigaction(signal, &action, nullptr) == 0) taken[signal] = true;
}

void install_signal_handlers(void) {
    launcher_pid = getpid();
    leads_session = getsid(0) == launcher_pid;
    sigset_t entry_mask;
    sigprocmask(SIG_BLOCK, nullptr, &entry_mask);
    for (int signal = 1; signal <= SIGRTMAX; ++signal)
        if (ends_by_default(signal)) take_over(signal, &entry_mask);

    // A SIGCHLD handler wakes the wait for the child, also when it stops; it
    // undoes an inherited SIG_IGN, under which the kernel would reap the
    // child itself and its status would be lost.
    struct sigaction child_action = {};
    child_action.sa_handler = on_child_signal;
    child_action.sa_flags = SA_RESTART;
    sigemptyset(&child_action.sa_mask);
    if (sigaction(SIGCHLD, &child_action, &inherited_actions[SIGCHLD]) == 0) taken[SIGCHLD] = true;
}

void take_over_job_control(void) {
    sigset_t entry_mask;  // blocked by now: only the inherited action counts
    sigemptyset(&entry_mask);
    static const int job_control[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
    for (int signal : job_control) take_over(signal, &entry_mask);
}

void restore_inherited_signals(const sigset_t* inherited_mask) {
    for (int signal = 1; signal < NSIG; ++signal)
        if (taken[signal]) sigaction(signal, &inherited_actions[signal], nullptr);
    sigprocmask(SIG_SETMASK, inherited_mask, nullptr);
}

void block_handled_signals(sigset_t* inherited, sigset_t* wait_mask) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal = 1; signal < NSIG; ++signal)
        if (taken[signal] || is_job_control(signal)) sigaddset(&blocked, signal);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, inherited);
    *wait_mask = *inherited;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&blocked, signal) == 1) sigdelset(wait_mask, signal);
}

void record_pending_signals(const sigset_t* wait_mask) {
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, wait_mask, &blocked);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

void end_by_signal(int signal) {
    // The launcher ends the way its child did; the child already wrote any
    // core file that was due.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    fflush(stdout);
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // A signal whose default action does not end the process, or PID 1,
    // which no signal of its own ends: the shell's convention.
    end_process(128 + signal);
}

void remove_target_dir(void) {
    if (!remove_on_cleanup || !target_dir_made) return;
    target_dir_made = false;
    struct stat st;
    if (remove_tree(target_dir_path) != 0 && lstat(target_dir_path, &st) == 0)
        fprintf(stderr, "Error, couldn't remove target directory '%s' completely.\n", target_dir_path);
    if (target_dir_lock >= 0) {
        close(target_dir_lock);
        target_dir_lock = -1;
    }
}

int kill_and_collect(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) status = 0;
    return status;
}

void stop_if_terminated(void) {
    int signal = first_signal;
    if (signal == 0) return;
    if (child_pid > 0) {
        // Still waiting for its go-ahead: the program has not started.
        kill_and_collect(child_pid);
    }
    remove_target_dir();
    end_by_signal(signal);
}

bool pass_on_signals(pid_t child, bool child_stopped) {
    bool grace_now = false;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!sent_alone[signal]) continue;
        sent_alone[signal] = 0;
        // A continued launcher continues its stopped child; a child that
        // runs already (fg continues the whole group) needs nothing more.
        if (signal == SIGCONT && !child_stopped) continue;
        if (asks_to_end(signal)) {
            if (grace_started) continue;  // passed on once; the period runs
            grace_started = grace_now = true;
        }
        kill(child, signal);
    }
    return grace_now;
}

void stop_like(int signal) {
    struct sigaction default_action = {}, handled;
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, &handled);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    // Pending while blocked; taken, and the launcher stopped, once unblocked.
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    sigprocmask(SIG_BLOCK, &only, nullptr);
    sigaction(signal, &handled, nullptr);
}
