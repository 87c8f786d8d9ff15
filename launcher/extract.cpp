#include "launcher/extract.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/bounded.h"
#include "common/fail.h"
#include "common/io.h"
#include "launcher/cleanup.h"
#include "launcher/reader.h"
#include "launcher/state.h"
#include "paths/dirs.h"

using layout::NAME_CAPACITY;
using layout::PATH_CAPACITY;

void fail_entry_open(void) {
    fatal_format("Error, failed to open '%s' for writing.\n", entry_path);
}

// The target directory must be this run's own: its name is predictable, and
// anything already there (a directory, a file, a symbolic link) may belong to
// someone waiting to receive or swap the application's files. Its parents are
// made as for any entry; the directory itself only by this mkdir.
static void make_target_dir(void) {
    make_parent_dirs(target_dir_path);
    if (mkdir(target_dir_path, 0700) != 0) {
        if (errno == EEXIST)
            fatal_format("Error, target directory '%s' already exists; not unpacking into it.\n",
                         target_dir_path);
        fail_entry_open();  // the first record cannot be written
    }
    target_dir_made = true;
    remember_dir(target_dir_path);
    set_failure_cleanup(remove_target_dir);

    int fd = open_dir_at(AT_FDCWD, target_dir_path);
    if (fd >= 0) {
        flock(fd, LOCK_SH);
        target_dir_lock = fd;
    }
}

static void read_name_or_fail(void) {
    if (!read_payload_string(entry_name, NAME_CAPACITY))
        fatal_format("Error, attached data holds an entry name longer than %zu bytes.\n",
                     NAME_CAPACITY - 1);
}

static void write_link(void) {
    if (!read_payload_string(entry_name, NAME_CAPACITY))
        fatal_format("Error, link target of '%s' is longer than %zu bytes.\n", entry_path,
                     NAME_CAPACITY - 1);
    make_parent_dirs(entry_path);
    unlink(entry_path);  // an earlier record of the same name gives way
    if (symlink(entry_name, entry_path) != 0) fail_entry_open();
}

// Creates or truncates entry_path for writing, with the permissions a new
// file gets from fopen(..., "wb") (0666 less the umask), except that a
// symbolic link left at the path by an earlier record gives way instead of
// being written through: a later record replaces an earlier one of the same
// name, file or link.
static int open_entry_file(void) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(entry_path, flags, 0666);
    if (fd < 0 && errno == ELOOP && unlink(entry_path) == 0) fd = open(entry_path, flags, 0666);
    return fd;
}

[[noreturn]] static void fail_entry_write(int error) {
    fatal_errno("Error, couldn't unpack file to target path.", error);
}

// Contents go from the decoded chunk straight into the file, with no copy
// in between.
static void write_file(bool executable) {
    unsigned char size_field[layout::SIZE_FIELD];
    read_payload_bytes(size_field, sizeof size_field);
    uint64_t remaining = layout::read_u64le(size_field);

    make_parent_dirs(entry_path);
    int fd = open_entry_file();
    if (fd < 0) fail_entry_open();
    entry_file = fd;

    while (remaining > 0) {
        const unsigned char* piece;
        size_t length = read_payload_span(&piece, remaining);
        if (int error = write_full(fd, piece, length)) fail_entry_write(error);
        remaining -= length;
        stop_if_terminated();
    }

    if (executable) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            report_errno("fstat", errno);
        } else if (fchmod(fd, layout::executable_mode(st.st_mode) & 07777) != 0) {
            report_errno("fchmod", errno);
        }
    }
    entry_file = -1;
    // Linux frees the descriptor even when close reports EINTR.
    if (close(fd) != 0 && errno != EINTR) fail_entry_write(errno);
}

void extract_entries(void) {
    for (;;) {
        read_name_or_fail();
        if (entry_name[0] == '\0') return;  // the end marker

        copy_bounded(entry_path, target_dir_path, PATH_CAPACITY);
        append_bounded(entry_path, "/", PATH_CAPACITY);
        append_bounded(entry_path, entry_name, PATH_CAPACITY);

        if (program_entry_path[0] == '\0') {
            if (strlen(entry_path) >= NAME_CAPACITY)
                fatal_format("Error, program entry path '%s' is longer than %zu bytes.\n",
                             entry_path, NAME_CAPACITY - 1);
            make_target_dir();
            copy_bounded(program_entry_path, entry_path, NAME_CAPACITY);
        }

        unsigned char flags;
        read_payload_byte(&flags);
        if (flags & layout::FLAG_LINK) {
            write_link();
        } else {
            write_file(flags & layout::FLAG_EXECUTABLE);
        }
        stop_if_terminated();
    }
}
