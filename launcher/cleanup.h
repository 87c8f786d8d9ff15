// Cleanup and the termination signals SIGINT, SIGQUIT and SIGTERM.
#pragma once

#include <signal.h>

// Installs on_termination_signal for SIGINT, SIGQUIT, SIGTERM and SIGHUP,
// replacing whatever the launcher inherited (except an ignored SIGHUP, as
// under nohup); the inherited dispositions are kept for the child.
void install_termination_handlers(void);

// The dispositions and mask the launcher inherited, restored in the child
// before it executes the program entry.
void restore_inherited_signals(const sigset_t* inherited_mask);

// Blocks the termination signals and SIGCHLD. `inherited` receives the mask
// as it was; `wait_mask` the mask to wait in with sigsuspend (the inherited
// one with those signals open).
void block_termination_signals(sigset_t* inherited, sigset_t* wait_mask);

// True once a termination signal has arrived.
bool termination_requested(void);

// Before the child runs: when a termination signal has arrived, removes what
// this run unpacked and ends the launcher by that same signal. Called at the
// safe points of the start-up (after every record and every piece written).
void stop_if_terminated(void);

// Removes the target directory if this run made it and has not removed it.
// Safe to call more than once.
void remove_target_dir(void);

// Gives a running child its grace period (forwarding a signal that was sent
// to the launcher alone), kills it with SIGKILL when the period is over and
// collects it, then removes the target directory.
void stop_child_and_clean(void);

// The wait status of the child once it has been collected (0 before).
int child_wait_status(void);
// Records a status collected by the wait of the child launch.
void record_child_status(int status);

// Ends the launcher by `signal`, leaving no core file of its own.
[[noreturn]] void end_by_signal(int signal);
