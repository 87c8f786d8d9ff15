// Directories made during a run, and removal of a tree. Paths are byte
// strings compared exactly: a/b, a//b and a/b/ are three different paths.
#pragma once

inline constexpr int MAX_CREATED_DIRS = 1024;

// True when `path` is remembered, exists (any kind of file), or was just
// created with mode 0700; false when it was missing and mkdir failed. Every
// path it finds or makes is remembered (up to MAX_CREATED_DIRS), so the next
// request for the same string costs no system call.
bool make_dir_once(const char* path);

// Makes the missing ancestors of `path`, outermost first, through
// make_dir_once. The root is never made. Reports nothing: a failure shows when
// the caller creates `path` itself. A path over 4095 bytes is fatal_abort().
void make_parent_dirs(const char* path);

// Remembers `path` as made, without touching the disk.
void remember_dir(const char* path);

// Forgets every remembered path (for tests, which run many extractions in
// one process). The launcher never forgets.
void forget_created_dirs(void);

// Opens the directory `name` in `dir_fd` (AT_FDCWD: relative to the working
// directory) read-only and close-on-exec, without following a symbolic link;
// -1 and errno as from openat otherwise.
int open_dir_at(int dir_fd, const char* name);

// Deletes the directory `path` and everything below it without following any
// symbolic link, not even `path` itself, working relative to open directories
// (so depth is not limited by PATH_MAX). A failure does not stop it: every
// other entry is still removed, and a directory below that refuses permission
// gets its owner's permissions back first. 0 when all of it is gone; -1 when
// `path` cannot be opened as a directory (nothing is removed) or something
// remains.
int remove_tree(const char* path);
