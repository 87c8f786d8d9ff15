// The fuzz build's ways out of the process: instead of ending it, a failure
// jumps back to the harness, which checks what the failure left and resets
// the launcher's state for the next input.
#include <stdio.h>
#include <stdlib.h>

#include "common/fail.h"
#include "fuzz/sandbox.h"

void end_process(int status) { fuzz::return_to_harness(fuzz::Ending::exited, status); }

void abort_process(void) { fuzz::return_to_harness(fuzz::Ending::aborted, 0); }
