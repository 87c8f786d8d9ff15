// Signals and cleanup: what a signal does before the program runs and while
// it runs, and removal of the target directory.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Takes over every signal whose default action ends a process, except those
// a process raises against its own faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS, SIGABRT). The handler only records. Each inherited
// disposition and the inherited mask are kept for the child.
void install_signal_handlers(void);

// Blocks every signal the launcher takes over, the job-control signals and
// SIGCHLD. `inherited` receives the mask as it was; `wait_mask` the mask to
// wait in (the inherited one with those signals open).
void block_handled_signals(sigset_t* inherited, sigset_t* wait_mask);

// Just before the fork, with the signals blocked: SIGTSTP, SIGTTIN, SIGTTOU
// and SIGCONT are recorded from now on, so that the launcher stops only when
// its program stops (stop_like) and passes on what was sent to it alone.
void take_over_job_control(void);

// In the child: every disposition and the mask that the launcher inherited.
void restore_inherited_signals(const sigset_t* inherited_mask);

// Lets the blocked signals that have arrived run the handler, then blocks
// them again.
void record_pending_signals(const sigset_t* wait_mask);

// Kills the child with SIGKILL and collects it, so that it cannot write into
// the tree while it is removed; returns its wait status.
int kill_and_collect(pid_t child);

// Before the program runs: when a signal that ends the run has arrived,
// kills a child that has not started the program yet, removes what this run
// unpacked and ends the launcher by that signal. Called at the safe points
// of the start-up (after every record and every piece written) and once
// after the fork, before the child may start the program.
void stop_if_terminated(void);

// While the program runs: passes each signal sent to the launcher alone on
// to the child (SIGCONT only while the child is stopped). True, once, when
// one of them asks the launcher to end (SIGINT, SIGQUIT, SIGTERM, SIGHUP, not
// ignored on entry): the grace period starts.
bool pass_on_signals(pid_t child, bool child_stopped);

// Stops the launcher by `signal` as its stopped child was stopped; returns
// once the launcher is continued (at once where it cannot stop, as PID 1).
void stop_like(int signal);

// Removes the target directory if this run made it and has not removed it.
// When something inside cannot be removed, one line on standard error names
// the directory. Safe to call more than once.
void remove_target_dir(void);

// Ends the launcher by `signal`, leaving no core file of its own.
[[noreturn]] void end_by_signal(int signal);
