#include "paths/dirs.h"

#include <dirent.h>
#include <errno.h>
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

// A directory below the target directory that the program made read-only
// (chmod -R a-w, Go's module cache) is still the launcher's own: it gets its
// owner's permissions back so that what it holds can be removed. Both return
// true when they changed something worth a retry.
static bool open_up(int dir_fd) {
    struct stat st;
    if (fstat(dir_fd, &st) != 0 || (st.st_mode & 0700) == 0700) return false;
    return fchmod(dir_fd, (st.st_mode & 07777) | 0700) == 0;
}

// The same for the entry `name`, when it is a directory; a link is never
// followed (AT_SYMLINK_NOFOLLOW refuses one).
static bool open_up_at(int dir_fd, const char* name) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & 0700) == 0700)
        return false;
    return fchmodat(dir_fd, name, (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) == 0;
}

// After permission was refused inside `dir_fd` (`error`): opens the
// directory up, once per directory; true when a retry is worth it.
static bool open_up_once(int dir_fd, bool* opened_up, int error) {
    if (error != EACCES || *opened_up) return false;
    *opened_up = true;
    return open_up(dir_fd);
}

int open_dir_at(int dir_fd, const char* name) {
    return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes what the open directory `dir_fd` holds, then closes it; 0 when all
// of it is gone. A failure does not stop the walk: every other entry is still
// removed. Every call works relative to an open directory, so no path is
// composed or resolved twice, no link is followed on the way, and a tree
// deeper than PATH_MAX (links let records reach that far) is removed like any
// other.
static int remove_entries(int dir_fd) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return -1;
    }
    int result = 0;
    bool opened_up = false;
    struct dirent* entry;
    // An error while reading ends the listing like its end: the directory's
    // own removal then fails.
    while ((entry = readdir(dir)) != nullptr) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

        // The listing gives the kind of an entry on most file systems; it is
        // examined (without following a link) only when it does not.
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            int examined = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
            if (examined != 0 && open_up_once(dir_fd, &opened_up, errno))
                examined = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW);
            if (examined != 0) {
                result = -1;
                continue;
            }
            is_dir = S_ISDIR(st.st_mode);
        }
        if (is_dir) {
            int sub_fd = open_dir_at(dir_fd, name);
            if (sub_fd < 0 && open_up_once(dir_fd, &opened_up, errno)) sub_fd = open_dir_at(dir_fd, name);
            if (sub_fd < 0 && errno == EACCES && open_up_at(dir_fd, name))
                sub_fd = open_dir_at(dir_fd, name);
            if (sub_fd < 0 || remove_entries(sub_fd) != 0) result = -1;
            int removed = unlinkat(dir_fd, name, AT_REMOVEDIR);
            if (removed != 0 && open_up_once(dir_fd, &opened_up, errno))
                removed = unlinkat(dir_fd, name, AT_REMOVEDIR);
            if (removed != 0) result = -1;
        } else {
            int removed = unlinkat(dir_fd, name, 0);
            if (removed != 0 && open_up_once(dir_fd, &opened_up, errno)) removed = unlinkat(dir_fd, name, 0);
            if (removed != 0) result = -1;
        }
    }
    closedir(dir);
    return result;
}

int remove_tree(const char* path) {
    // opendir would follow a symbolic link at `path`; O_NOFOLLOW refuses it.
    int fd = open_dir_at(AT_FDCWD, path);
    if (fd < 0 && errno == EACCES && open_up_at(AT_FDCWD, path)) fd = open_dir_at(AT_FDCWD, path);
    if (fd < 0) return -1;
    int result = remove_entries(fd);
    if (rmdir(path) != 0 && errno != ENOENT) result = -1;
    return result;
}
