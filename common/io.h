// Descriptor I/O that finishes the job, shared by the launcher's parts.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

// Writes all n bytes: an interrupted write goes on, a short one continues.
// Returns 0, or the errno of the failed write (EIO for one that wrote
// nothing). Never allocates; async-signal-safe.
inline int write_full(int fd, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t written = write(fd, p, n);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        p += written;
        n -= (size_t)written;
    }
    return 0;
}
