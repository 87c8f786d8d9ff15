#include "paths/self_path.h"

#include <unistd.h>

#include "common/fail.h"
#include "common/layout.h"

static char self_path_buffer[layout::PATH_CAPACITY];

const char* self_path(void) {
    if (self_path_buffer[0] == '\0') {
        // readlink does not terminate; the buffer is zero-filled and gets at
        // most one byte less than its size.
        if (readlink("/proc/self/exe", self_path_buffer, sizeof self_path_buffer - 1) < 0)
            fatal_abort();
    }
    return self_path_buffer;
}
