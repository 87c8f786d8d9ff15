#pragma once

// Sets TORVEL_ONEFILE_DIRECTORY and TORVEL_ORIGINAL_ARGV0, starts the program
// entry as a child with the launcher's arguments (argv[0] replaced by
// self_path), waits for it, runs the cleanup, and returns the child's wait
// status (a wait that fails for no good reason counts as exit code 2).
int run_program_entry(char** argv);

// What the program sees of how it was started, also when it is executed in
// place: TORVEL_ONEFILE_DIRECTORY (the directory of self_path) and
// TORVEL_ORIGINAL_ARGV0 (argv[0] as received) are set ...
void set_program_environment(char** argv);
// ... and its argument vector is the launcher's with argv[0] replaced by
// self_path (a vector of its own when the launcher got none).
char** program_argv(char** argv);

// The launcher's end for the child's wait status: the child's exit code, or
// the launcher ends itself by the signal that ended the child.
int exit_status_of_child(int wait_status);
