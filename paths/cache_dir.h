// Where cached applications live.
#pragma once

#include <stddef.h>

// The cache base: $TORVEL_ONEFILE_CACHE when it is an absolute path, else
// {CACHE_DIR}/torvel-onefile, where CACHE_DIR is $XDG_CACHE_HOME when it is
// absolute, else {HOME}/.cache. HOME set but empty counts as unset; without
// HOME the password database's home directory is used. Trailing '/' of each
// value are dropped. False when there is no home, or the path does not fit
// `capacity` (which counts the NUL); `out` is then empty.
bool cache_base_path(char* out, size_t capacity);

// True when `name` can serve as one directory name: 1 to 255 bytes, no '/',
// and not "." or "..". (A NUL cannot occur inside a C string.)
bool is_cache_name(const char* name);

// Inside the cache base, <name>/ holds the versions of one application:
//   <id>/            a complete unpacked tree (exists only once complete)
//   .tmp-<pid>-<t>/  a run's private copy while it unpacks
//   .old-<id>-<pid>-<t>/  a version renamed aside to be removed
//   .<id>.pending    a version published before its data reached the disk:
//                    holds the boot id of that boot (see launcher/cache.cpp)
//   .swept           its time is that of the last automatic clean-up
// A run holds a shared flock on the <id>/ directory it runs from; whoever
// removes a directory takes an exclusive one first and gives up when it
// cannot have it at once.
inline constexpr long CACHE_UNUSED_SECONDS = 30L * 24 * 3600;  // a version unused this long goes
inline constexpr long CACHE_LEFTOVER_SECONDS = 3600;           // a leftover untouched this long goes
inline constexpr long CACHE_SWEEP_SECONDS = 24L * 3600;        // at most one sweep a day per name
inline constexpr const char* CACHE_SWEEP_MARK = ".swept";
inline constexpr const char* CACHE_TEMP_PREFIX = ".tmp-";
inline constexpr const char* CACHE_ASIDE_PREFIX = ".old-";
inline constexpr const char* CACHE_PENDING_SUFFIX = ".pending";

// ".<id>.pending" into `out` (capacity counts the NUL); false when it does
// not fit.
bool cache_pending_mark(const char* id, char* out, size_t capacity);

enum CacheEntryKind { CACHE_OTHER, CACHE_VERSION, CACHE_LEFTOVER };

// A version is named by its id (32 lowercase hex digits); leftovers by the two
// prefixes above. Anything else in <name>/ is not the cache's and is left be.
CacheEntryKind cache_entry_kind(const char* leaf);

// True when `leaf` is the pending mark of a version that `name_fd` does not
// hold (left by a run that was killed or lost the race to publish), and is
// older than a leftover's age.
bool is_orphan_pending_mark(int name_fd, const char* leaf);

enum CacheRemoval { CACHE_REMOVED, CACHE_IN_USE, CACHE_NOT_REMOVED };

// Removes the directory <name_dir>/<leaf> (name_fd is <name_dir> opened) when
// no run holds it, with its pending mark. A version is first renamed aside
// under the exclusive lock,
// so that no run ever finds a half-removed tree at <id>; a run waiting for its
// shared lock then sees that the directory is gone from <id>.
CacheRemoval remove_cache_dir(int name_fd, const char* name_dir, const char* leaf);

