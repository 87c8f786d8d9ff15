#include "paths/dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fail.h"
#include "common/layout.h"

// Copies owned by the list, kept until the process ends.
static char* created_dirs[MAX_CREATED_DIRS];
static int created_dir_count;

static bool is_remembered(const char* path) {
    for (int i = 0; i < created_dir_count; ++i)
        if (strcmp(created_dirs[i], path) == 0) return true;
    return false;
}

// A full list, or no memory for the copy, leaves the path unremembered: it is
// looked up on disk again next time.
static void append_copy(const char* path) {
    if (created_dir_count >= MAX_CREATED_DIRS) return;
    char* copy = strdup(path);
    if (copy) created_dirs[created_dir_count++] = copy;
}

void remember_dir(const char* path) {
    if (!is_remembered(path)) append_copy(path);
}

void forget_created_dirs(void) {
    for (int i = 0; i < created_dir_count; ++i) free(created_dirs[i]);
    created_dir_count = 0;
}

bool make_dir_once(const char* path) {
    if (is_remembered(path)) return true;
    if (access(path, F_OK) != 0 && mkdir(path, 0700) != 0) return false;
    append_copy(path);
    return true;
}

void make_parent_dirs(const char* path) {
    size_t length = strlen(path);
    if (length >= layout::PATH_CAPACITY) fatal_abort();
    char work[layout::PATH_CAPACITY];
    memcpy(work, path, length + 1);

    // Walk up while a parent cannot be made, cutting the working copy at each
    // parent's '/'; then walk back down, giving every parent that failed its
    // second attempt, outermost first. One buffer serves every level: going
    // down puts the cut '/' back.
    int failed_levels = 0;
    bool stopped_on_success = false;
    for (;;) {
        char* slash = nullptr;
        for (char* p = work + strlen(work) - 1; p > work; --p) {
            if (*p == '/') {
                slash = p;
                break;
            }
        }
        if (slash == nullptr) break;  // no parent; the root is never made
        *slash = '\0';
        if (make_dir_once(work)) {
            stopped_on_success = true;
            break;
        }
        ++failed_levels;
    }
    for (int level = 0; level < failed_levels; ++level) {
        if (level > 0 || stopped_on_success) work[strlen(work)] = '/';
        make_dir_once(work);
    }
}

// Removes what the open directory `dir_fd` holds, then closes it. Every call
// works relative to an open directory, so no path is composed or resolved
// twice, no link is followed on the way, and a tree deeper than PATH_MAX
// (links let records reach that far) is removed like any other.
static int remove_entries(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return -1;
    }
    int result = 0;
    struct dirent* entry;
    // An error while reading ends the listing like its end: the directory's
    // own removal then fails, unreported.
    while (result == 0 && (entry = readdir(dir)) != nullptr) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

        // The listing gives the kind of an entry on most file systems; it is
        // examined (without following a link) only when it does not.
        bool is_dir = entry->d_type == DT_DIR;
        struct stat st;
        if (entry->d_type == DT_UNKNOWN) {
            if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                result = -1;
                break;
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            int sub_fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            result = sub_fd < 0 ? -1 : remove_entries(sub_fd);
            if (result == 0) unlinkat(dir_fd, name, AT_REMOVEDIR);
        } else {
            result = unlinkat(dir_fd, name, 0) == 0 ? 0 : -1;
        }
    }
    closedir(dir);
    return result;
}

int remove_tree(const char* path) {
    // opendir would follow a symbolic link at `path`; O_NOFOLLOW refuses it.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (remove_entries(fd) != 0) return -1;
    rmdir(path);
    return 0;
}
