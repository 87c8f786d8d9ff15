#include "launcher/cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include "common/bounded.h"
#include "common/fail.h"
#include "common/layout.h"
#include "launcher/child.h"
#include "launcher/cleanup.h"
#include "launcher/reader.h"
#include "launcher/state.h"
#include "paths/cache_dir.h"
#include "paths/dirs.h"

namespace ident = layout::identity;
using layout::NAME_CAPACITY;
using layout::PATH_CAPACITY;

// The cached run's process-wide record; written in step 6a, read in 12a.
static struct {
    bool unpacking;                          // a miss: target_dir_path is our private copy
    char id[ident::ID_CAPACITY];
    char name[ident::MAX_NAME_LENGTH + 1];
    char entry[NAME_CAPACITY];               // the program entry's name
    unsigned long long content_size;         // decoded size stated by the frame; 0 unknown
    char name_dir[PATH_CAPACITY];            // <base>/<name>
    int base_fd;                             // open during step 6a only
    int name_fd;
    char temp_leaf[64];                      // the private copy, in <name>/
} cache = {false, {}, {}, {}, 0, {}, -1, -1, {}};

// Copies the NUL-terminated string at *p (which must end before `end`) and
// moves *p past its NUL; false when there is no NUL in reach or it does not
// fit `capacity`.
static bool take_string(const unsigned char** p, const unsigned char* end, char* out, size_t capacity) {
    const unsigned char* nul = (const unsigned char*)memchr(*p, 0, (size_t)(end - *p));
    if (!nul || (size_t)(nul - *p) >= capacity) return false;
    memcpy(out, *p, (size_t)(nul - *p) + 1);
    *p = nul + 1;
    return true;
}

// The identity frame in front of the entry frame, read straight from the
// mapping. Anything unexpected means "not a cached application"; the decoder
// then skips the frame like any skippable frame.
static bool read_identity(void) {
    const unsigned char* header = attached_data.payload_start;
    if (header == nullptr || memcmp(header, layout::HEADER, layout::HEADER_SIZE) != 0) return false;
    const unsigned char* frame = attached_data.compressed_start;
    uint64_t room = attached_data.payload_length - layout::HEADER_SIZE;
    if (room < ident::FRAME_HEADER_SIZE || layout::read_u32le(frame) != ident::MAGIC) return false;
    uint64_t size = layout::read_u32le(frame + 4);
    if (size > ident::MAX_CONTENT || size > room - ident::FRAME_HEADER_SIZE) return false;

    const unsigned char* p = frame + ident::FRAME_HEADER_SIZE;
    const unsigned char* end = p + size;
    if (size < sizeof ident::TAG + ident::ID_HEX_LENGTH || memcmp(p, ident::TAG, sizeof ident::TAG) != 0)
        return false;
    p += sizeof ident::TAG;
    memcpy(cache.id, p, ident::ID_HEX_LENGTH);
    cache.id[ident::ID_HEX_LENGTH] = '\0';
    p += ident::ID_HEX_LENGTH;
    if (cache_entry_kind(cache.id) != CACHE_VERSION) return false;
    if (!take_string(&p, end, cache.name, sizeof cache.name) || !is_cache_name(cache.name)) return false;
    if (!take_string(&p, end, cache.entry, sizeof cache.entry) || cache.entry[0] == '\0') return false;

    unsigned long long decoded = ZSTD_getFrameContentSize(end, (size_t)(room - ident::FRAME_HEADER_SIZE - size));
    cache.content_size =
        decoded == ZSTD_CONTENTSIZE_UNKNOWN || decoded == ZSTD_CONTENTSIZE_ERROR ? 0 : decoded;
    return true;
}

static void warn_unsafe(const char* path, const char* why) {
    fprintf(stderr, "Warning, cache directory '%s' %s; unpacking into a temporary directory instead.\n",
            path, why);
}

// Opens directory `leaf` of `parent_fd` without following a link and checks
// that it is ours and writable by nobody else, filling `st`. -1 with *missing
// set when it does not exist; -1 after one line on standard error when it
// fails a check.
static int open_checked(int parent_fd, const char* leaf, const char* path, bool* missing, struct stat* st) {
    *missing = false;
    int fd = open_dir_at(parent_fd, leaf);
    if (fd < 0) {
        int error = errno;
        struct stat link;
        if (error == ENOENT) {
            *missing = true;
        } else if ((error == ELOOP || error == ENOTDIR) &&
                   fstatat(parent_fd, leaf, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
            warn_unsafe(path, "is a symbolic link");
        } else if (error == ENOTDIR) {
            warn_unsafe(path, "is not a directory");
        } else {
            char why[256];
            snprintf(why, sizeof why, "cannot be opened (%s)", strerror(error));
            warn_unsafe(path, why);
        }
        return -1;
    }
    char why[128] = "";
    if (fstat(fd, st) != 0)
        snprintf(why, sizeof why, "cannot be examined (%s)", strerror(errno));
    else if (st->st_uid != geteuid())
        snprintf(why, sizeof why, "is owned by user %u, not %u", (unsigned)st->st_uid, (unsigned)geteuid());
    else if (st->st_mode & (S_IWGRP | S_IWOTH))
        snprintf(why, sizeof why, "is writable by group or others (mode %04o)", (unsigned)(st->st_mode & 07777));
    if (why[0] != '\0') {
        warn_unsafe(path, why);
        close(fd);
        return -1;
    }
    return fd;
}

static constexpr long RECORD_USE_SECONDS = 3600;

enum VersionState { VERSION_LOCKED, VERSION_MISSING, VERSION_DAMAGED, VERSION_UNSAFE };

// Durability. A first run does not wait for its tree to reach the disk
// before publishing it (a sync of the whole tree would cost a first run as
// much as the unpacking itself). Instead it leaves ".<id>.pending" beside
// the version, holding the boot id, and makes that mark durable (fsync of
// the mark and of <name>/) before the rename: after a power loss a published
// tree always comes with its mark. A later run that finds the mark trusts the
// tree only within the same boot, where whatever was written is still in the
// page cache or on the disk; it then syncs the file system and removes the
// mark. A mark from another boot means the tree may be truncated: the
// version counts as damaged.

static constexpr size_t BOOT_ID_CAPACITY = 64;

static bool read_boot_id(char* out) {
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, out, BOOT_ID_CAPACITY - 1);
    close(fd);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

// Whether the version's data is durable, or known to be intact within this
// boot (then made durable now). No mark: it was synced before publishing.
static bool version_durable(int version_fd, bool read_only) {
    char mark[128], written[BOOT_ID_CAPACITY] = "", boot[BOOT_ID_CAPACITY];
    if (!cache_pending_mark(cache.id, mark, sizeof mark)) return false;
    int fd = openat(cache.name_fd, mark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    ssize_t n = read(fd, written, sizeof written - 1);
    close(fd);
    if (n <= 0 || !read_boot_id(boot) || strncmp(written, boot, (size_t)n) != 0 || (size_t)n != strlen(boot))
        return false;
    if (!read_only && syncfs(version_fd) == 0) unlinkat(cache.name_fd, mark, 0);
    return true;
}

// Leaves the durable pending mark of a version about to be published; false
// when it cannot (then the tree is synced before it is published).
static bool mark_pending(void) {
    char mark[128], boot[BOOT_ID_CAPACITY];
    if (!cache_pending_mark(cache.id, mark, sizeof mark) || !read_boot_id(boot)) return false;
    // Exclusive: a mark left by another run stays that run's to remove.
    int fd = openat(cache.name_fd, mark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t length = strlen(boot);
    bool durable = write(fd, boot, length) == (ssize_t)length && fsync(fd) == 0;
    close(fd);
    if (durable && fsync(cache.name_fd) == 0) return true;
    unlinkat(cache.name_fd, mark, 0);
    return false;
}

static void unmark_pending(void) {
    char mark[128];
    if (cache_pending_mark(cache.id, mark, sizeof mark)) unlinkat(cache.name_fd, mark, 0);
}

// Opens <id>/, takes its shared lock (waiting out a removal in progress) and
// checks it: still linked at <id> (a removal renames it aside first), the
// program entry a regular file with execute permission, durable. No file of
// the application is read.
static int open_version(VersionState* state, time_t* last_used, bool read_only) {
    char path[PATH_CAPACITY + ident::ID_CAPACITY];  // named in a warning only
    snprintf(path, sizeof path, "%s/%s", cache.name_dir, cache.id);
    bool missing;
    struct stat st, linked, program;
    int fd = open_checked(cache.name_fd, cache.id, path, &missing, &st);
    if (fd < 0) {
        *state = missing ? VERSION_MISSING : VERSION_UNSAFE;
        return -1;
    }
    flock(fd, LOCK_SH);
    if (fstatat(cache.name_fd, cache.id, &linked, AT_SYMLINK_NOFOLLOW) != 0 || linked.st_ino != st.st_ino ||
        linked.st_dev != st.st_dev) {
        *state = VERSION_MISSING;
    } else if (fstatat(fd, cache.entry, &program, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(program.st_mode) ||
               !(program.st_mode & S_IXUSR) || !version_durable(fd, read_only)) {
        *state = VERSION_DAMAGED;
    } else {
        *state = VERSION_LOCKED;
        *last_used = st.st_mtime;
        return fd;
    }
    close(fd);
    return -1;
}

// A damaged version is never repaired in place: it goes aside and away, but
// only under its exclusive lock. A version that a run still holds stays
// where it is (that run's program may be using it, and the judgement may
// rest on what this run cannot see, such as the boot id inside a sandbox);
// this run then unpacks a private copy, which cannot be published over it.
static void set_version_aside(void) { remove_cache_dir(cache.name_fd, cache.name_dir, cache.id); }

// 3 + LISTEN_FDS when systemd passed sockets, else 3.
static int lowest_lock_descriptor(void) {
    const char* text = getenv("LISTEN_FDS");
    long count = 0;
    if (text && *text) {
        for (const char* p = text; *p; ++p)
            if (*p < '0' || *p > '9') return 3;
        count = strtol(text, nullptr, 10);
        if (count > 1000) count = 0;
    }
    return 3 + (int)count;
}

// Executes the program entry of <id>/ in place, keeping `lock_fd`'s shared
// lock across the exec on a descriptor of its own. Returns only when the
// path does not fit (checked before); a failed exec ends the launcher as a
// failed launch does.
static void exec_version(int lock_fd, char** argv) {
    char program[PATH_CAPACITY];
    int n = snprintf(program, sizeof program, "%s/%s/%s", cache.name_dir, cache.id, cache.entry);
    if (n < 0 || (size_t)n >= sizeof program) return;
    // The launcher's own descriptors go first, so that the lock takes the
    // lowest free one the program may see.
    if (cache.base_fd >= 0) close(cache.base_fd);
    close(cache.name_fd);
    cache.base_fd = cache.name_fd = -1;
    const int lowest = lowest_lock_descriptor();
    int lock = fcntl(lock_fd, F_DUPFD, lowest);  // not close-on-exec
    if (lock < 0) {
        // No descriptor to spare: keep the lock where it is.
        fcntl(lock_fd, F_SETFD, 0);
        lock = lock_fd;
    } else {
        close(lock_fd);
    }
    if (lock_fd >= lowest && lock_fd < lock) {  // it held the lowest free one itself
        int lower = fcntl(lock, F_DUPFD, lowest);
        if (lower >= 0) {
            close(lock);
            lock = lower;
        }
    }

    set_program_environment(argv);
    fflush(stdout);
    fflush(stderr);
    execv(program, program_argv(argv));
    fatal_errno("Error, couldn't launch child (exec)", errno);
}

// Runs the version from the cache when it is there and sound (does not
// return then); otherwise says why not.
static VersionState try_version(bool read_only, char** argv) {
    VersionState state;
    time_t last_used;
    int lock_fd = open_version(&state, &last_used, read_only);
    if (lock_fd < 0) return state;
    // Its last use, to the hour: an inode update on every start would cost
    // a journal write for nothing the sweep needs.
    time_t now = time(nullptr);
    if (!read_only && (now - last_used >= RECORD_USE_SECONDS || last_used > now)) futimens(lock_fd, nullptr);
    release_attached_data();
    exec_version(lock_fd, argv);
    fatal_abort();  // the path was checked to fit
}

// Takes the exclusive flock on <name>/ that the unpacking run holds until it
// executes the program (the descriptor is close-on-exec). True when another
// run held it first, so that the version may have been published meanwhile.
// A holder that does not finish within UNPACK_WAIT_SECONDS (stopped, or a
// very slow disk) is not waited for any longer: this run unpacks a copy of
// its own, and whichever publishes first wins.
static constexpr int UNPACK_WAIT_SECONDS = 30;

static bool wait_for_unpack_lock(void) {
    if (flock(cache.name_fd, LOCK_EX | LOCK_NB) == 0) return false;
    const struct timespec poll = {0, 10 * 1000 * 1000};
    for (int i = 0; i < UNPACK_WAIT_SECONDS * 100; ++i) {
        nanosleep(&poll, nullptr);
        if (flock(cache.name_fd, LOCK_EX | LOCK_NB) == 0) break;
    }
    return true;
}

// Makes the base and its missing parents with mode 0700.
static bool make_base(const char* base) {
    make_parent_dirs(base);
    return mkdir(base, 0700) == 0 || errno == EEXIST;
}

// Whether the base's file system can take the unpacked tree; the decoded size
// is an upper bound of the contents and near the space they take.
static bool room_for_tree(const struct statvfs* fs) {
    if (fs->f_files > 0 && fs->f_favail == 0) return false;
    unsigned long long available = (unsigned long long)fs->f_bavail * fs->f_frsize;
    return available > cache.content_size;
}

void prepare_cached_run(char** argv) {
    // Secure execution (setuid, setgid, capabilities): never trust or fill a
    // cache that the environment chose.
    if (getauxval(AT_SECURE) || !read_identity()) return;
    char base[PATH_CAPACITY];
    if (!cache_base_path(base, sizeof base)) return;
    int n = snprintf(cache.name_dir, sizeof cache.name_dir, "%s/%s", base, cache.name);
    // Room for "/<id>/<entry>" too, where the program runs from.
    if (n < 0 || (size_t)n + 2 + ident::ID_HEX_LENGTH + strlen(cache.entry) >= PATH_CAPACITY) return;

    bool missing;
    struct stat st;
    int base_fd = open_checked(AT_FDCWD, base, base, &missing, &st);
    if (base_fd < 0 && missing && make_base(base)) base_fd = open_checked(AT_FDCWD, base, base, &missing, &st);
    cache.base_fd = base_fd;
    if (base_fd < 0) return;
    struct statvfs fs;
    if (fstatvfs(base_fd, &fs) != 0 || (fs.f_flag & ST_NOEXEC)) {
        close(base_fd);
        cache.base_fd = -1;
        return;
    }
    bool read_only = fs.f_flag & ST_RDONLY;

    cache.name_fd = open_checked(base_fd, cache.name, cache.name_dir, &missing, &st);
    if (cache.name_fd >= 0) {
        VersionState state = try_version(read_only, argv);
        if (state == VERSION_DAMAGED && !read_only) set_version_aside();
        if (state == VERSION_UNSAFE) read_only = true;  // no unpacking beside it either
    } else if (missing && !read_only) {
        if (mkdirat(base_fd, cache.name, 0700) == 0 || errno == EEXIST)
            cache.name_fd = open_checked(base_fd, cache.name, cache.name_dir, &missing, &st);
    }
    close(base_fd);
    cache.base_fd = -1;
    if (cache.name_fd < 0) return;
    if (read_only || !room_for_tree(&fs)) {
        close(cache.name_fd);
        return;
    }

    // One first run of a name unpacks at a time: the others wait for it and
    // then run what it published, instead of each unpacking a copy of its
    // own only to throw it away.
    if (wait_for_unpack_lock()) {
        VersionState state = try_version(false, argv);
        if (state == VERSION_DAMAGED) set_version_aside();
        if (state == VERSION_UNSAFE) {
            close(cache.name_fd);
            return;
        }
    }

    // The private copy: made here once to learn that it can be made (a full
    // or read-only disk means a temporary directory instead), then made
    // again, exclusively, by the extraction. Only this user can write in
    // <name>/, and the name carries our pid and the time.
    struct timeval now;
    gettimeofday(&now, nullptr);
    snprintf(cache.temp_leaf, sizeof cache.temp_leaf, "%s%d-%ld%06ld", CACHE_TEMP_PREFIX, (int)getpid(),
             (long)now.tv_sec, (long)now.tv_usec);
    char temp_dir[PATH_CAPACITY];
    n = snprintf(temp_dir, sizeof temp_dir, "%s/%s", cache.name_dir, cache.temp_leaf);
    bool fits = n > 0 && (size_t)n + 1 + strlen(cache.entry) < NAME_CAPACITY;
    if (!fits || mkdirat(cache.name_fd, cache.temp_leaf, 0700) != 0) {
        close(cache.name_fd);
        return;
    }
    unlinkat(cache.name_fd, cache.temp_leaf, AT_REMOVEDIR);
    copy_bounded(target_dir_path, temp_dir, PATH_CAPACITY);
    cache.unpacking = true;
}

// Once a day, on a first run of a name: versions unused for 30 days and
// leftovers untouched for an hour go, unless a run holds them.
static void sweep_if_due(void) {
    time_t now = time(nullptr);
    struct stat mark;
    if (fstatat(cache.name_fd, CACHE_SWEEP_MARK, &mark, AT_SYMLINK_NOFOLLOW) == 0 && mark.st_mtime <= now &&
        now - mark.st_mtime < CACHE_SWEEP_SECONDS)
        return;
    int mark_fd = openat(cache.name_fd, CACHE_SWEEP_MARK, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark_fd < 0) return;
    futimens(mark_fd, nullptr);
    close(mark_fd);

    int list_fd = openat(cache.name_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = list_fd < 0 ? nullptr : fdopendir(list_fd);
    if (!dir) {
        if (list_fd >= 0) close(list_fd);
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        const char* leaf = entry->d_name;
        CacheEntryKind kind = cache_entry_kind(leaf);
        struct stat st;
        if (is_orphan_pending_mark(cache.name_fd, leaf)) unlinkat(cache.name_fd, leaf, 0);
        if (kind == CACHE_OTHER || strcmp(leaf, cache.id) == 0) continue;
        if (fstatat(cache.name_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        long limit = kind == CACHE_VERSION ? CACHE_UNUSED_SECONDS : CACHE_LEFTOVER_SECONDS;
        if (now - st.st_mtime >= limit) remove_cache_dir(cache.name_fd, cache.name_dir, leaf);
    }
    closedir(dir);
}

void publish_cached_run(char** argv) {
    if (!cache.unpacking) return;
    // No handled signal slips in between here and the exec: one that
    // arrived during extraction ends the run now (removing the copy); one
    // that arrives later is delivered with the inherited disposition just
    // before the program starts.
    sigset_t inherited, wait_mask;
    block_handled_signals(&inherited, &wait_mask);
    stop_if_terminated();

    // After a power loss <id>/ must be complete, absent, or come with a
    // pending mark from before the loss (see version_durable).
    bool marked = mark_pending();
    // Unsynced and unmarked, a tree would be trusted after a power loss: a
    // failed sync means the program runs from the private copy instead.
    int published = marked || syncfs(cache.name_fd) == 0 ? 0 : -1;
    if (published == 0)
        published = renameat2(cache.name_fd, cache.temp_leaf, cache.name_fd, cache.id, RENAME_NOREPLACE);
    // File systems without RENAME_NOREPLACE: a plain rename still never
    // replaces a non-empty <id>/, and a complete tree is never empty.
    if (published != 0 && errno == EINVAL)
        published = renameat(cache.name_fd, cache.temp_leaf, cache.name_fd, cache.id);
    if (published == 0) {
        target_dir_made = false;  // the cleanup no longer removes it
        if (!marked) unmark_pending();  // synced: a mark left by an earlier run is stale
        sweep_if_due();
        restore_inherited_signals(&inherited);
        int lock_fd = target_dir_lock;  // the shared lock taken when it was made
        target_dir_lock = -1;
        exec_version(lock_fd, argv);
        fatal_abort();  // the path was checked to fit before unpacking
    }
    int error = errno;
    if (marked) unmark_pending();
    if (error == EEXIST || error == ENOTEMPTY) {
        // Another run published first: use theirs.
        VersionState state;
        time_t last_used;
        int lock_fd = open_version(&state, &last_used, false);
        if (lock_fd >= 0) {
            remove_target_dir();
            restore_inherited_signals(&inherited);
            exec_version(lock_fd, argv);
            fatal_abort();
        }
    }
    // Not published: the program runs from the private copy, which the
    // cleanup removes at the end, as from a temporary directory.
    flock(cache.name_fd, LOCK_UN);
    sigprocmask(SIG_SETMASK, &inherited, nullptr);
}
