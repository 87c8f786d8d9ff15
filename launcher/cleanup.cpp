#include "launcher/cleanup.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "common/fail.h"
#include "launcher/state.h"
#include "paths/dirs.h"

// Signal plan.
//
// SIGINT, SIGQUIT, SIGTERM and SIGHUP keep their inherited disposition until
// install_termination_handlers runs (start-up step 7). From then on
// on_termination_signal records the first signal that arrives and whether a
// process sent it to the launcher alone (kill, sigqueue, tkill: SI_USER,
// SI_QUEUE, SI_TKILL) rather than the terminal to the whole foreground group
// (SI_KERNEL). It writes two sig_atomic_t values and nothing else, so it is
// async-signal-safe and may interrupt anything; SA_RESTART resumes what it
// interrupted.
//
// The main flow reads the record at safe points:
// - before the child exists, after every record and every piece written and
//   just before the fork (stop_if_terminated): it removes what it unpacked
//   and ends by that signal;
// - while the child runs, the termination signals and SIGCHLD are blocked and the
//   launcher waits in sigsuspend, which atomically unblocks them, so neither
//   a termination signal nor the child's end can slip in between the test and
//   the sleep. on_child_signal only wakes sigsuspend.
static volatile sig_atomic_t pending_signal;
static volatile sig_atomic_t pending_sent_to_launcher;

// SIGHUP (a closed terminal, a lost ssh session, kill -HUP) would otherwise
// end the launcher by its default action and leave the directory behind; it
// joins the three, except when the launcher was started with it ignored
// (nohup), which the launcher and its child then keep.
static const int termination_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
static constexpr int TERMINATION_SIGNAL_COUNT = 4;
static struct sigaction inherited_actions[TERMINATION_SIGNAL_COUNT];
static struct sigaction inherited_child_action;

static bool collected;
static int collected_status;

static void on_termination_signal(int signal, siginfo_t* info, void*) {
    if (pending_signal != 0) return;
    int code = info ? info->si_code : SI_KERNEL;
    pending_sent_to_launcher = code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
    pending_signal = signal;
}

static void on_child_signal(int) {}

void install_termination_handlers(void) {
    struct sigaction action = {};
    action.sa_sigaction = on_termination_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : termination_signals) sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < TERMINATION_SIGNAL_COUNT; ++i) {
        sigaction(termination_signals[i], nullptr, &inherited_actions[i]);
        if (termination_signals[i] == SIGHUP && inherited_actions[i].sa_handler == SIG_IGN) continue;
        sigaction(termination_signals[i], &action, nullptr);
    }

    // A SIGCHLD handler wakes the wait for the child; it also undoes an
    // inherited SIG_IGN, under which the kernel would reap the child itself
    // and its status would be lost.
    struct sigaction child_action = {};
    child_action.sa_handler = on_child_signal;
    child_action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&child_action.sa_mask);
    sigaction(SIGCHLD, &child_action, &inherited_child_action);
}

void restore_inherited_signals(const sigset_t* inherited_mask) {
    for (int i = 0; i < TERMINATION_SIGNAL_COUNT; ++i)
        sigaction(termination_signals[i], &inherited_actions[i], nullptr);
    sigaction(SIGCHLD, &inherited_child_action, nullptr);
    sigprocmask(SIG_SETMASK, inherited_mask, nullptr);
}

void block_termination_signals(sigset_t* inherited, sigset_t* wait_mask) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : termination_signals) sigaddset(&blocked, signal);
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, inherited);
    *wait_mask = *inherited;
    for (int signal : termination_signals) sigdelset(wait_mask, signal);
    sigdelset(wait_mask, SIGCHLD);
}

bool termination_requested(void) { return pending_signal != 0; }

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
    // A signal whose default action does not end the process: no better
    // report than the shell's convention.
    end_process(128 + signal);
}

void remove_target_dir(void) {
    if (!remove_on_cleanup || !target_dir_made) return;
    target_dir_made = false;
    remove_tree(target_dir_path);
    if (target_dir_lock >= 0) {
        close(target_dir_lock);
        target_dir_lock = -1;
    }
}

void stop_if_terminated(void) {
    if (pending_signal == 0) return;
    remove_target_dir();
    end_by_signal(pending_signal);
}

int child_wait_status(void) { return collected_status; }

void record_child_status(int status) {
    collected = true;
    collected_status = status;
}

enum class Poll { running, over, broken };

// One poll of the child: over when it is collected now (its status recorded)
// or was collected elsewhere (ECHILD); broken when waitpid fails otherwise.
static Poll poll_child(bool report) {
    for (;;) {
        int status = 0;
        pid_t result = waitpid(child_pid, &status, WNOHANG);
        if (result == child_pid) {
            record_child_status(status);
            return Poll::over;
        }
        if (result == 0) return Poll::running;
        if (errno == EINTR) continue;
        if (report) perror("waitpid");
        return errno == ECHILD ? Poll::over : Poll::broken;
    }
}

// GRACE_POLLS polls GRACE_POLL apart: five seconds of nominal sleep.
static constexpr int GRACE_POLLS = 25;
static constexpr long GRACE_POLL_NS = 200000000;

// Sleeps one poll interval, or less when the child's end is signalled first.
static void sleep_grace_poll(void) {
    sigset_t child_only;
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    struct timespec poll = {0, GRACE_POLL_NS};
    sigtimedwait(&child_only, nullptr, &poll);
}

void stop_child_and_clean(void) {
    Poll state = Poll::over;
    if (child_pid != 0 && !collected) state = poll_child(false);
    if (state == Poll::running) {
        // A signal sent to the launcher alone never reached the child: pass
        // it on once, so that the child can end cleanly within the period.
        if (pending_signal != 0 && pending_sent_to_launcher) kill(child_pid, pending_signal);
        for (int poll = 0; poll < GRACE_POLLS && state == Poll::running; ++poll) {
            state = poll_child(true);
            if (state == Poll::running) sleep_grace_poll();
        }
    }
    if (state != Poll::over) {
        kill(child_pid, SIGKILL);
        // Collected before the removal, so that the killed child cannot
        // write into the tree while it is being removed.
        int status = 0;
        while (waitpid(child_pid, &status, 0) < 0 && errno == EINTR) status = 0;
        record_child_status(status);
    }
    remove_target_dir();
}
