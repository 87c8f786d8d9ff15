/*
 * Turns a directory into the sorted, entry-first list of records to pack, and fails with the
 * offending file's path at the first item that cannot be packed. scan_tree checks the directory
 * and normalizes any given entry. It then has walk collect every file and link beneath the
 * directory, sorts the records by name byte-wise, picks the entry and rotates it to the front.
 * Tree's size methods sum over those records: stream_size uses the record encoding, and
 * content_size counts file bytes only.
 */
#include "packer/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>

#include "common/layout.h"
#include "packer/names.h"
#include "packer/unique.h"

namespace torvel::pack {

namespace fs = std::filesystem;

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::File: return "file";
        case Kind::Executable: return "executable";
        case Kind::Link: return "link";
    }
    return "?";
}

uint64_t Tree::stream_size() const {
    uint64_t n = 1;  // end marker
    for (const auto& r : records) {
        // Each record costs its name plus 2 bytes, then either its target plus 1 or a size field
        // plus its content. A 3-byte name holding 10 bytes costs 5 + SIZE_FIELD + 10.
        n += r.name.size() + 2;
        n += r.kind == Kind::Link ? r.target.size() + 1 : layout::SIZE_FIELD + r.size;
    }
    return n;
}

uint64_t Tree::content_size() const {
    uint64_t n = 0;
    // Link records keep size 0, so only regular files add to the sum.
    for (const auto& r : records) n += r.size;
    return n;
}

namespace {

// Called only for types that walk rejects; the last line covers anything the four tests do not
// name.
const char* odd_type(mode_t m) {
    if (S_ISFIFO(m)) return "a named pipe";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISCHR(m)) return "a character device";
    if (S_ISBLK(m)) return "a block device";
    return "of an unsupported file type";
}

// Depth-first walk with lstat semantics: links are recorded, never followed.
Status walk(const fs::path& dir, const std::string& prefix, std::vector<TreeRecord>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Error{dir.string(), "cannot read directory: " + ec.message()};
    // A failed increment sets ec, and the check after the loop reports it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        // Names are built from each directory level's prefix, so x.so found in lib becomes
        // lib/x.so.
        std::string name = prefix + path.filename().string();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return errno_error(path.string(), "cannot stat");
        // Directories get no record of their own, so an empty directory leaves no trace in the
        // tree.
        if (S_ISDIR(st.st_mode)) {
            TORVEL_TRY(walk(path, name + "/", out));
            continue;
        }
        TreeRecord rec;
        rec.name = std::move(name);
        if (auto why = name_problem(rec.name); !why.empty()) return Error{path.string(), why};
        if (S_ISLNK(st.st_mode)) {
            // readlink writes no terminating null, so the string is cut to the length it returns.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return errno_error(path.string(), "cannot read link");
            target.resize(static_cast<size_t>(n));
            if (auto why = target_problem(target); !why.empty()) return Error{path.string(), why};
            rec.kind = Kind::Link;
            rec.target = std::move(target);
        } else if (S_ISREG(st.st_mode)) {
            // Fail before any output exists rather than halfway through.
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            // The descriptor closes at the end of this branch; it only proves that the file can be
            // opened.
            if (!fd) return errno_error(path.string(), "cannot read");
            // Any one of the three execute bits makes the file Executable, which is what entry
            // selection looks for.
            rec.kind = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? Kind::Executable : Kind::File;
            rec.size = static_cast<uint64_t>(st.st_size);
            // dev and ino stay zero for files with a single link.
            if (st.st_nlink > 1) {
                rec.dev = st.st_dev;
                rec.ino = st.st_ino;
            }
        } else {
            return Error{path.string(), fmt::format("is {}; only files, links and directories can be packed",
                                                    odd_type(st.st_mode))};
        }
        out.push_back(std::move(rec));
    }
    if (ec) return Error{dir.string(), "cannot read directory: " + ec.message()};
    return {};
}

// The check is purely lexical and nothing is looked up on disk. ./bin//app/ becomes bin/app, while
// a/../.. becomes .. and is rejected.
Result<std::string> normalize_entry(const fs::path& dir, const std::string& entry) {
    fs::path p(entry);
    if (entry.empty() || p.is_absolute())
        return Error{entry, "the program entry must be a path relative to " + dir.string()};
    std::string norm = p.lexically_normal().generic_string();
    while (!norm.empty() && norm.back() == '/') norm.pop_back();
    if (norm.empty() || norm == "." || norm == ".." || norm.starts_with("../"))
        return Error{entry, "the program entry must be a file inside " + dir.string()};
    return norm;
}

// Runs only when no Executable record has the entry's name, so it looks at the path again to say
// why. The last message covers a regular file with no execute bit.
Error explain_bad_entry(const fs::path& dir, const std::string& name) {
    const fs::path path = dir / name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno_error(path.string(), "program entry not found");
    if (S_ISLNK(st.st_mode))
        return Error{path.string(), "program entry is a symbolic link; it must be a regular executable file"};
    if (!S_ISREG(st.st_mode)) return Error{path.string(), "program entry is not a regular file"};
    return Error{path.string(), "program entry is not executable (no execute permission bit set)"};
}

}  // namespace

Result<Tree> scan_tree(const fs::path& dir, const std::optional<std::string>& entry) {
    struct stat st;
    // Uses stat, not lstat, so DIR may itself be a link to a directory, while links inside it are
    // recorded rather than followed.
    if (::stat(dir.c_str(), &st) != 0) return errno_error(dir.string(), "cannot open directory");
    if (!S_ISDIR(st.st_mode)) return Error{dir.string(), "not a directory"};

    Tree tree;
    tree.dir = dir;
    // The entry is normalized before walking, so a malformed entry fails without reading the tree.
    std::optional<std::string> entry_name;
    if (entry) {
        auto n = normalize_entry(dir, *entry);
        if (!n) return n.error();
        entry_name = std::move(*n);
    }

    TORVEL_TRY(walk(dir, "", tree.records));
    auto& recs = tree.records;
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    std::sort(recs.begin(), recs.end(), [](const TreeRecord& a, const TreeRecord& b) { return a.name < b.name; });

    // Set on both paths that reach the rotate: to the named entry, or to the single top-level
    // candidate.
    std::vector<TreeRecord>::iterator first;
    if (entry_name) {
        first = std::find_if(recs.begin(), recs.end(), [&](const TreeRecord& r) { return r.name == *entry_name; });
        if (first == recs.end() || first->kind != Kind::Executable) return explain_bad_entry(dir, *entry_name);
    } else {
        std::vector<std::string> candidates;
        for (auto it = recs.begin(); it != recs.end(); ++it) {
            // Only names without '/' are at the top level. The records are already sorted, so the
            // candidates are listed in byte order.
            if (it->kind == Kind::Executable && it->name.find('/') == std::string::npos) {
                candidates.push_back(it->name);
                first = it;
            }
        }
        if (candidates.empty())
            return Error{dir.string(),
                         "no program entry: there is no executable file at the top level; name one with -e"};
        if (candidates.size() > 1)
            return Error{dir.string(), fmt::format("several executable files at the top level could be the "
                                                   "program entry ({}); choose one with -e",
                                                   fmt::join(candidates, ", "))};
    }
    // Moves the entry to the front and keeps the rest in sorted order: a, app, b, c with entry b
    // gives b, a, app, c.
    std::rotate(recs.begin(), first, first + 1);
    return tree;
}

}  // namespace torvel::pack
