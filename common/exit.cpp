// The launcher's ways out of the process. A test build links its own version
// of these two functions instead of this file.
#include <stdlib.h>

#include "common/fail.h"

void end_process(int status) { exit(status); }

void abort_process(void) { abort(); }
