/*
 * Lists and cleans the per-application cache under a base directory, where each application name
 * is a directory holding version directories and leftovers that cache_entry_kind classifies.
 * list_cache and clean_cache both work through directory descriptors opened relative to their
 * parent. They use entries for sorted listings and tree_bytes for sizes, while held tests a
 * version's flock to tell whether it is in use. clean_cache removes what is due by age or by
 * request and reports one CleanLine per outcome. It then drops a name directory left empty apart
 * from its sweep mark.
 */
#include "packer/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "common/layout.h"
#include "packer/progress.h"
#include "packer/unique.h"
#include "paths/cache_dir.h"
#include "paths/dirs.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// The entries of the open directory `fd` (which stays open).
std::vector<std::string> entries(int fd) {
    std::vector<std::string> out;
    // A separate descriptor is opened because closedir closes the one fdopendir took, and fd must
    // stay open.
    int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return out;
    DIR* dir = ::fdopendir(list_fd);
    // When fdopendir fails, list_fd is still ours to close.
    if (!dir) {
        ::close(list_fd);
        return out;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string leaf = e->d_name;
        if (leaf != "." && leaf != "..") out.push_back(leaf);
    }
    ::closedir(dir);
    // Sorted, so listings and the order of removals are stable.
    std::sort(out.begin(), out.end());
    return out;
}

bool is_dir_at(int fd, const std::string& leaf, struct stat& st) {
    // Without following symlinks, a link to a directory is not a directory.
    return ::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Sum of the sizes of the files and links below the open directory `fd`.
uint64_t tree_bytes(int fd) {
    uint64_t total = 0;
    for (const auto& leaf : entries(fd)) {
        struct stat st;
        // Entries that vanished since the listing are skipped.
        if (::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Recursion only enters real directories; symlinks count with their own size.
            UniqueFd sub(open_dir_at(fd, leaf.c_str()));
            if (sub) total += tree_bytes(sub.get());
        } else {
            total += static_cast<uint64_t>(st.st_size);
        }
    }
    return total;
}

// An exclusive non-blocking flock fails while another descriptor holds any lock on the directory,
// so failure means in use. A directory that cannot be opened counts as not held, and a lock that
// is acquired is dropped at once.
bool held(int dir_fd, const std::string& leaf) {
    UniqueFd fd(open_dir_at(dir_fd, leaf.c_str()));
    if (!fd) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
    ::flock(fd.get(), LOCK_UN);
    return false;
}

// The names to look at: those given, or every directory in the base.
std::vector<std::string> names_in(int base_fd, const std::vector<std::string>& names) {
    // Names given by the caller come back unchecked; clean_cache validates them itself.
    if (!names.empty()) return names;
    std::vector<std::string> all;
    for (const auto& leaf : entries(base_fd)) {
        struct stat st;
        if (is_dir_at(base_fd, leaf, st)) all.push_back(leaf);
    }
    return all;
}

}  // namespace

Result<fs::path> cache_base() {
    char base[layout::PATH_CAPACITY];
    if (!cache_base_path(base, sizeof base))
        return Error{"", "no cache directory: set TORVEL_ONEFILE_CACHE or HOME to an absolute path"};
    return fs::path(base);
}

std::string iso_utc(std::time_t t) {
    struct tm tm;
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

Result<std::vector<CachedVersion>> list_cache(const fs::path& base) {
    std::vector<CachedVersion> out;
    UniqueFd base_fd(open_dir_at(AT_FDCWD, base.c_str()));
    if (!base_fd) {
        // A missing base is an empty cache, not an error.
        if (errno == ENOENT) return out;
        return errno_error(base.string(), "cannot open the cache");
    }
    for (const auto& name : names_in(base_fd.get(), {})) {
        UniqueFd name_fd(open_dir_at(base_fd.get(), name.c_str()));
        if (!name_fd) return errno_error((base / name).string(), "not a cached application");
        for (const auto& leaf : entries(name_fd.get())) {
            struct stat st;
            // Only directories with version-shaped names are listed; leftovers and marks are
            // skipped.
            if (cache_entry_kind(leaf.c_str()) != CACHE_VERSION || !is_dir_at(name_fd.get(), leaf, st)) continue;
            // Last use is the directory's mtime; bytes stays 0 if the version cannot be opened.
            CachedVersion v{name, leaf, 0, st.st_mtime, held(name_fd.get(), leaf)};
            UniqueFd version(open_dir_at(name_fd.get(), leaf.c_str()));
            if (version) v.bytes = tree_bytes(version.get());
            out.push_back(std::move(v));
        }
    }
    // Grouped by name, with the most recently used version first within each name.
    std::stable_sort(out.begin(), out.end(), [](const CachedVersion& a, const CachedVersion& b) {
        return a.name != b.name ? a.name < b.name : a.last_used > b.last_used;
    });
    return out;
}

std::vector<CleanLine> clean_cache(const fs::path& base, const std::vector<std::string>& names, bool all) {
    std::vector<CleanLine> lines;
    UniqueFd base_fd(open_dir_at(AT_FDCWD, base.c_str()));
    // Without a base, each requested name gets an error line; with no names requested, nothing is
    // reported.
    if (!base_fd) {
        for (const auto& name : names) lines.push_back({fmt::format("{}: nothing cached", name), true});
        return lines;
    }
    const std::time_t now = std::time(nullptr);
    for (const auto& name : names_in(base_fd.get(), names)) {
        // Directories found in the base are checked as well, so a stray directory produces an
        // error line.
        if (!is_cache_name(name.c_str())) {
            lines.push_back({fmt::format("\"{}\" is not a cache name", name), true});
            continue;
        }
        const std::string name_dir = (base / name).string();
        UniqueFd name_fd(open_dir_at(base_fd.get(), name.c_str()));
        if (!name_fd) {
            lines.push_back({fmt::format("{}: nothing cached", name), true});
            continue;
        }
        bool cached = false;
        for (const auto& leaf : entries(name_fd.get())) {
            struct stat st;
            // Orphaned pending marks are removed before the entry is classified.
            if (is_orphan_pending_mark(name_fd.get(), leaf.c_str())) ::unlinkat(name_fd.get(), leaf.c_str(), 0);
            CacheEntryKind kind = cache_entry_kind(leaf.c_str());
            if (kind == CACHE_OTHER || !is_dir_at(name_fd.get(), leaf, st)) continue;
            cached = true;
            const long age = static_cast<long>(now - st.st_mtime);
            // all overrides age. Otherwise a version is due CACHE_UNUSED_SECONDS after its mtime,
            // and any other cache entry after CACHE_LEFTOVER_SECONDS.
            const bool due = all || age >= (kind == CACHE_VERSION ? CACHE_UNUSED_SECONDS : CACHE_LEFTOVER_SECONDS);
            if (!due) continue;
            uint64_t bytes = 0;
            // Measured before removal, since afterwards there is nothing left to count.
            if (UniqueFd version{open_dir_at(name_fd.get(), leaf.c_str())}) bytes = tree_bytes(version.get());
            const std::string what = kind == CACHE_VERSION ? fmt::format("{} {}", name, leaf)
                                                           : fmt::format("{} leftover {}", name, leaf);
            // remove_cache_dir decides the outcome; a version in use is kept and reported without
            // error.
            switch (remove_cache_dir(name_fd.get(), name_dir.c_str(), leaf.c_str())) {
                case CACHE_REMOVED:
                    lines.push_back({fmt::format("removed {} ({})", what, human_bytes(bytes))});
                    break;
                case CACHE_IN_USE:
                    lines.push_back({fmt::format("kept {}: in use", what)});
                    break;
                case CACHE_NOT_REMOVED:
                    lines.push_back({fmt::format("{}: cannot be removed", what), true});
                    break;
            }
        }
        // Only names the caller asked for are reported as having nothing cached.
        if (!cached && !names.empty()) lines.push_back({fmt::format("{}: nothing cached", name), true});
        // A name left with nothing but its sweep mark goes too.
        auto rest = entries(name_fd.get());
        if (rest.empty() || (rest.size() == 1 && rest[0] == CACHE_SWEEP_MARK)) {
            ::unlinkat(name_fd.get(), CACHE_SWEEP_MARK, 0);
            ::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR);
        }
    }
    return lines;
}

}  // namespace torvel::pack
