/*
 * Unpacks a packed executable's records into a directory. extract creates and opens the target,
 * then read_archive drives an Extractor through begin, content and end for each record. begin
 * checks the name, walks to the parent through directory descriptors without following links,
 * clears the way and creates either a symbolic link or a new file. content writes the bytes, and
 * end adds execute bits and closes the file. The parent and file descriptors live in members
 * between these calls, so each record's calls must arrive in that order.
 */
#include "packer/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/layout.h"
#include "packer/names.h"
#include "packer/unique.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// Execute permission for each class that may read the file: 0644 -> 0755,
// 0640 -> 0750. The launcher's own rule differs (it unpacks into a private
// 0700 directory); extract hands files to people.
mode_t with_execute(mode_t mode) {
    // Shifting the read bits right by two moves each class's r bit onto that same class's x bit,
    // so only classes that can read gain execute.
    return mode | ((mode & 0444) >> 2);
}

class Extractor : public RecordVisitor {
public:
    Extractor(const fs::path& app, const fs::path& dir, int dir_fd, bool force)
        : app_(app.string()), dir_(dir), dir_fd_(dir_fd), force_(force) {}

    Status begin(const RecordHeader& r) override {
        // Absolute names and "." or ".." components are rejected before any path is joined. The
        // join below is then used only for messages.
        if (auto why = name_problem(r.name); !why.empty())
            return Error{app_, fmt::format("record \"{}\": {}; refusing to write outside {}", r.name, why, dir_.string())};
        path_ = (dir_ / r.name).string();
        std::string leaf;
        // `leaf` receives the last component. Assigning parent_ releases the previous record's
        // directory descriptor.
        auto parent = open_parent(r.name, leaf);
        if (!parent) return parent.error();
        parent_ = std::move(*parent);
        // make_room runs first because both symlinkat and the O_EXCL open fail if anything already
        // has the leaf name.
        TORVEL_TRY(make_room(leaf));
        if (r.link()) {
            if (::symlinkat(r.target.c_str(), parent_.get(), leaf.c_str()) != 0)
                return errno_error(path_, "cannot create link");
            return {};
        }
        // With O_EXCL and O_NOFOLLOW, a file or link that appears after make_room makes creation
        // fail instead of being written through. The mode 0666 is then reduced by the umask.
        file_.reset(::openat(parent_.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file_) return errno_error(path_, "cannot create");
        return {};
    }

    Status content(std::span<const unsigned char> data) override {
        if (!write_full(file_.get(), data.data(), data.size())) return errno_error(path_, "cannot write");
        return {};
    }

    Status end(const RecordHeader& r) override {
        if (r.link()) return {};
        // The base mode comes from fstat, so it is the umask-reduced mode the file was created
        // with; execute is added only where read survived.
        if (r.executable()) {
            struct stat st;
            if (::fstat(file_.get(), &st) != 0) return errno_error(path_, "cannot stat");
            if (::fchmod(file_.get(), with_execute(st.st_mode & 07777)) != 0) return errno_error(path_, "cannot make executable");
        }
        // Errors from close are reported as write failures, since delayed write errors can first
        // show up there.
        if (file_.close() != 0) return errno_error(path_, "cannot write");
        return {};
    }

private:
    // Walks to the directory holding `name`, creating missing directories and
    // refusing to pass through links, so no record lands outside `dir_`.
    Result<UniqueFd> open_parent(const std::string& name, std::string& leaf) {
        // The descriptor is duplicated so that resetting or destroying `cur` never closes the
        // caller's dir_fd_.
        UniqueFd cur(::dup(dir_fd_));
        if (!cur) return errno_error(dir_.string(), "cannot open");
        size_t start = 0;
        // For "a/b/c" the loop opens "a", then "b", and leaves "c" as the leaf. `part` is the
        // prefix so far ("a", then "a/b") and is used only in messages.
        for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
            const std::string part = name.substr(0, slash);
            const std::string comp = name.substr(start, slash - start);
            int fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // A missing directory is created and then reopened with O_NOFOLLOW. EEXIST is
            // tolerated because something may have appeared in between, and the reopen still
            // refuses it if it is a link.
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(cur.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
                    return errno_error((dir_ / part).string(), "cannot create directory");
                fd = ::openat(cur.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) {
                struct stat st;
                // Opening a link with O_NOFOLLOW fails with ELOOP, or ENOTDIR together with
                // O_DIRECTORY. fstatat confirms it really is a link before giving the specific
                // message; other failures get the generic one.
                if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(cur.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode))
                    return Error{path_, fmt::format("path passes through the link {}; refusing to write outside {}",
                                                    (dir_ / part).string(), dir_.string())};
                return errno_error((dir_ / part).string(), "cannot open directory");
            }
            cur.reset(fd);
        }
        leaf = name.substr(start);
        return cur;
    }

    Status make_room(const std::string& leaf) {
        struct stat st;
        if (::fstatat(parent_.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {};
            return errno_error(path_, "cannot stat");
        }
        // A directory is never removed, even with --force. unlinkat with flag 0 only removes
        // non-directories.
        if (S_ISDIR(st.st_mode)) return Error{path_, "a directory is in the way"};
        if (!force_) return Error{path_, "already exists (use --force to overwrite)"};
        if (::unlinkat(parent_.get(), leaf.c_str(), 0) != 0) return errno_error(path_, "cannot remove");
        return {};
    }

    std::string app_;
    fs::path dir_;
    int dir_fd_;
    bool force_;
    std::string path_;
    UniqueFd parent_;
    UniqueFd file_;
};

}  // namespace

// The target itself is created and opened by path. Only the paths below it are walked without
// following links.
Result<ArchiveInfo> extract(const fs::path& app, const fs::path& dir, bool force) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error{dir.string(), "cannot create directory: " + ec.message()};
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return errno_error(dir.string(), "cannot open directory");
    // The Extractor borrows dir_fd's descriptor, which stays open until read_archive returns
    // because both are locals of this function.
    Extractor x(app, dir, dir_fd.get(), force);
    return read_archive(app, x);
}

}  // namespace torvel::pack
