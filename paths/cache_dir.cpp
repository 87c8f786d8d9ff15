#include "paths/cache_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "common/layout.h"
#include "paths/dirs.h"

static bool absolute(const char* value) { return value && value[0] == '/'; }

// Appends `value` without its trailing '/'; false when it does not fit.
static bool append_trimmed(char* out, size_t capacity, const char* value) {
    size_t used = strlen(out);
    size_t length = strlen(value);
    while (length > 0 && value[length - 1] == '/') --length;
    if (used + length >= capacity) return false;
    memcpy(out + used, value, length);
    out[used + length] = '\0';
    return true;
}

static bool append_text(char* out, size_t capacity, const char* text) {
    size_t used = strlen(out);
    size_t length = strlen(text);
    if (used + length >= capacity) return false;
    memcpy(out + used, text, length + 1);
    return true;
}

bool cache_base_path(char* out, size_t capacity) {
    if (capacity == 0) return false;
    out[0] = '\0';
    bool fits;
    const char* explicit_base = getenv("TORVEL_ONEFILE_CACHE");
    if (absolute(explicit_base)) {
        fits = append_trimmed(out, capacity, explicit_base);
    } else {
        const char* xdg = getenv("XDG_CACHE_HOME");
        if (absolute(xdg)) {
            fits = append_trimmed(out, capacity, xdg);
        } else {
            const char* home = getenv("HOME");
            if (!home || home[0] == '\0') {
                struct passwd* entry = getpwuid(getuid());
                home = entry ? entry->pw_dir : nullptr;
            }
            // A home of "" or a relative one would put the cache wherever the
            // program happens to run.
            if (!absolute(home)) return false;
            fits = append_trimmed(out, capacity, home) && append_text(out, capacity, "/.cache");
        }
        fits = fits && append_text(out, capacity, "/torvel-onefile");
    }
    if (!fits || out[0] == '\0') {
        // "/" alone trims to nothing: the base would be the root directory.
        out[0] = '\0';
        return false;
    }
    return true;
}

bool is_cache_name(const char* name) {
    size_t length = strlen(name);
    if (length == 0 || length > 255) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    return strchr(name, '/') == nullptr;
}

CacheEntryKind cache_entry_kind(const char* leaf) {
    if (strncmp(leaf, CACHE_TEMP_PREFIX, strlen(CACHE_TEMP_PREFIX)) == 0 ||
        strncmp(leaf, CACHE_ASIDE_PREFIX, strlen(CACHE_ASIDE_PREFIX)) == 0)
        return CACHE_LEFTOVER;
    size_t length = 0;
    for (; leaf[length]; ++length) {
        char c = leaf[length];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return CACHE_OTHER;
    }
    return length == layout::identity::ID_HEX_LENGTH ? CACHE_VERSION : CACHE_OTHER;
}

bool cache_pending_mark(const char* id, char* out, size_t capacity) {
    int n = snprintf(out, capacity, ".%s%s", id, CACHE_PENDING_SUFFIX);
    return n > 0 && (size_t)n < capacity;
}

bool is_orphan_pending_mark(int name_fd, const char* leaf) {
    const size_t id_length = layout::identity::ID_HEX_LENGTH, suffix = strlen(CACHE_PENDING_SUFFIX);
    if (leaf[0] != '.' || strlen(leaf) != 1 + id_length + suffix) return false;
    if (strcmp(leaf + 1 + id_length, CACHE_PENDING_SUFFIX) != 0) return false;
    char id[layout::identity::ID_CAPACITY];
    memcpy(id, leaf + 1, id_length);
    id[id_length] = '\0';
    // A mark is written and synced before its version is renamed into place,
    // so a young mark without its version may belong to a run about to
    // publish: only one older than a leftover's age is an orphan.
    struct stat st, own;
    if (fstatat(name_fd, leaf, &own, AT_SYMLINK_NOFOLLOW) != 0 ||
        time(nullptr) - own.st_mtime < CACHE_LEFTOVER_SECONDS)
        return false;
    return cache_entry_kind(id) == CACHE_VERSION && fstatat(name_fd, id, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

// Renames the version <leaf> aside to a fresh ".old-" name, written into
// `aside` (capacity counts the NUL). False when it could not be renamed.
static bool rename_version_aside(int name_fd, const char* leaf, char* aside, size_t capacity) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    int n = snprintf(aside, capacity, "%s%s-%d-%ld%06ld", CACHE_ASIDE_PREFIX, leaf, (int)getpid(),
                     (long)now.tv_sec, (long)now.tv_usec);
    if (n < 0 || (size_t)n >= capacity) return false;
    return renameat(name_fd, leaf, name_fd, aside) == 0;
}

CacheRemoval remove_cache_dir(int name_fd, const char* name_dir, const char* leaf) {
    int fd = open_dir_at(name_fd, leaf);
    if (fd < 0) return CACHE_NOT_REMOVED;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return CACHE_IN_USE;
    }
    char aside[256];
    const char* doomed = leaf;
    if (cache_entry_kind(leaf) == CACHE_VERSION) {
        if (!rename_version_aside(name_fd, leaf, aside, sizeof aside)) {
            close(fd);
            return CACHE_NOT_REMOVED;
        }
        doomed = aside;
        char mark[256];
        if (cache_pending_mark(leaf, mark, sizeof mark)) unlinkat(name_fd, mark, 0);
    }
    char path[layout::PATH_CAPACITY];
    int n = snprintf(path, sizeof path, "%s/%s", name_dir, doomed);
    int result = n > 0 && (size_t)n < sizeof path ? remove_tree(path) : -1;
    close(fd);
    return result == 0 ? CACHE_REMOVED : CACHE_NOT_REMOVED;
}
