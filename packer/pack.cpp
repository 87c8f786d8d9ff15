/*
 * Builds the packed executable. pack scans the directory, checks the entry path's length and
 * configures a zstd context. It then writes into a temporary file beside the output: the launcher
 * stub, the layout header, an identity frame for a cached application, one zstd frame holding
 * every record's head and contents plus a zero end marker, and a trailer. FrameWriter feeds the
 * compressor and, for cached applications, hashes the uncompressed stream so the identity
 * placeholder can be overwritten with the real id. TempOutput and the signal handlers share
 * g_temp_path, so the unfinished file is removed on failure, destruction or a fatal signal, and
 * renamed into place only by commit.
 */
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams
#include "packer/pack.h"

#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <vector>

#include "common/layout.h"
#include "packer/attached.h"
#include "packer/names.h"
#include "packer/progress.h"
#include "packer/quote.h"
#include "packer/sha256.h"
#include "packer/tree.h"
#include "packer/unique.h"

namespace torvel::pack {

namespace fs = std::filesystem;

namespace {

// A 1 MiB buffer, used both for copying a launcher file and for reading record contents.
constexpr size_t READ_CHUNK = 1 << 20;

// ---------------------------------------------------------------------------
// The output is written to a temporary file beside it and renamed into place
// when complete. The temporary is removed on any failure, including a signal.

char g_temp_path[PATH_MAX];

extern "C" void remove_temp_and_die(int sig) {
    // g_temp_path is emptied after commit, after the destructor, or when creation fails, so the
    // handler then removes nothing. Restoring the default action and re-raising ends the process
    // by the same signal.
    if (g_temp_path[0]) ::unlink(g_temp_path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A signal inherited as ignored stays ignored: under `nohup` a hangup must
// not end the pack, and a shell's background job ignores SIGINT.
void install_cleanup_handlers() {
    // SIGPIPE is included because the output is written by this process and a broken pipe (for
    // example to the progress terminal) would otherwise kill it silently, leaving the temporary
    // behind.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::signal(sig, remove_temp_and_die);
    }
}

class TempOutput {
public:
    static Result<TempOutput> create(const fs::path& output) {
        fs::path dir = output.parent_path();
        if (dir.empty()) dir = ".";
        // An output of "out/app.bin" gives "out/.app.bin.XXXXXX", and "app.bin" gives
        // "./.app.bin.XXXXXX". Staying in the same directory keeps the final rename on one
        // filesystem.
        std::string tmpl = fmt::format("{}/.{}.XXXXXX", dir.string(), output.filename().string());
        // The template plus its NUL must fit in the fixed buffer that the signal handler reads.
        if (tmpl.size() >= sizeof g_temp_path) return Error{output.string(), "output path too long"};
        TempOutput t;
        // The file must not exist without the handlers that remove it: a
        // signal that arrives in between waits until both are in place.
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &old);
        std::strcpy(g_temp_path, tmpl.c_str());
        int fd = ::mkostemp(g_temp_path, O_CLOEXEC);
        // errno is saved because the later pthread_sigmask and handler installation may change it.
        const int saved = errno;
        if (fd < 0) g_temp_path[0] = 0;
        else install_cleanup_handlers();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (fd < 0) {
            errno = saved;
            return errno_error(output.string(), "cannot create the output in " + dir.string());
        }
        t.fd_.reset(fd);
        // A non-empty path_ means this object owns the temporary and its destructor removes it.
        t.path_ = g_temp_path;
        t.final_ = output;
        return t;
    }

    TempOutput() = default;
    // The moved-from object's path_ is emptied, so only one object ever unlinks the file.
    TempOutput(TempOutput&& o) noexcept
        : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})), final_(std::move(o.final_)) {}
    TempOutput& operator=(TempOutput&&) = delete;
    // The destructor runs on every early return from pack after creation. The descriptor is closed
    // before the file is unlinked.
    ~TempOutput() {
        if (path_.empty()) return;
        fd_.reset();
        ::unlink(path_.c_str());
        g_temp_path[0] = 0;
    }

    int fd() const { return fd_.get(); }
    const fs::path& final_path() const { return final_; }

    Status commit() {
        // fsync comes before the rename so the contents are on disk before the final name exists.
        // The mode is set explicitly because mkostemp creates the file with mode 0600.
        if (::fsync(fd_.get()) != 0) return errno_error(final_.string(), "cannot write");
        if (::fchmod(fd_.get(), 0755) != 0) return errno_error(final_.string(), "cannot set mode 0755");
        if (fd_.close() != 0) return errno_error(final_.string(), "cannot write");
        if (::rename(path_.c_str(), final_.c_str()) != 0) return errno_error(final_.string(), "cannot create");
        // From here the file belongs to its final name, so a later signal or the destructor must
        // not remove it.
        path_.clear();
        g_temp_path[0] = 0;
        return {};
    }

private:
    UniqueFd fd_;
    std::string path_;
    fs::path final_;
};

// ---------------------------------------------------------------------------

int available_cores() {
    cpu_set_t set;
    // The affinity mask counts only the CPUs this process may use. The online count is the
    // fallback, and the result is at least 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

Status zstd_check(size_t r, const fs::path& output, const char* what) {
    if (ZSTD_isError(r)) return Error{output.string(), fmt::format("zstd {}: {}", what, ZSTD_getErrorName(r))};
    return {};
}

// Streams the entry stream into one zstd frame written to `fd`, and tells
// the progress display what the compressor has done after every call.
class FrameWriter {
public:
    // The output buffer is sized to zstd's recommended streaming output size.
    FrameWriter(ZSTD_CCtx* cctx, int fd, const fs::path& output, Progress& progress, Sha256* identity)
        : cctx_(cctx), fd_(fd), output_(output), progress_(progress), out_(ZSTD_CStreamOutSize()),
          identity_(identity) {}

    Status feed(const void* data, size_t n) {
        // The identity hashes the uncompressed stream, before compression.
        if (identity_) identity_->update(data, n);
        return run(data, n, ZSTD_e_continue);
    }
    Status end() { return run(nullptr, 0, ZSTD_e_end); }
    uint64_t written() const { return written_; }

private:
    // Each call may consume part of the input and fill the buffer, so the loop repeats. In
    // continue mode it stops once all input is consumed; in end mode it stops when zstd returns 0,
    // meaning the frame is completely flushed.
    Status run(const void* data, size_t n, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, n, 0};
        for (;;) {
            ZSTD_outBuffer out{out_.data(), out_.size(), 0};
            size_t r = ZSTD_compressStream2(cctx_, &out, &in, mode);
            TORVEL_TRY(zstd_check(r, output_, "compression"));
            if (!write_full(fd_, out_.data(), out.pos)) return errno_error(output_.string(), "cannot write");
            written_ += out.pos;
            const ZSTD_frameProgression fp = ZSTD_getFrameProgression(cctx_);
            progress_.record({fp.consumed, fp.produced});
            if (mode == ZSTD_e_end ? r == 0 : in.pos == in.size) return {};
        }
    }

    ZSTD_CCtx* cctx_;
    int fd_;
    const fs::path& output_;
    Progress& progress_;
    std::vector<unsigned char> out_;
    Sha256* identity_;  // hashes the entry stream of a cached application
    uint64_t written_ = 0;
};

Result<CCtxPtr> make_cctx(const PackOptions& o, uint64_t stream_size, const fs::path& output) {
    CCtxPtr c(ZSTD_createCCtx());
    if (!c) return Error{output.string(), "zstd: out of memory"};
    // The launcher decodes with a window limit of 2^27: never exceed it,
    // whatever the level would pick.
    int wlog = o.long_mode ? layout::MAX_WINDOW_LOG
                           : std::min<int>(static_cast<int>(ZSTD_getCParams(o.level, stream_size, 0).windowLog),
                                           layout::MAX_WINDOW_LOG);
    // At least one worker even for -T1: zstd's output then depends on the
    // parameters only, never on the number of threads.
    int workers = o.threads > 0 ? o.threads : available_cores();
    // Each parameter is paired with a name, so a rejected setting is reported by that name.
    struct {
        ZSTD_cParameter p;
        int v;
        const char* name;
    } params[] = {
        {ZSTD_c_compressionLevel, o.level, "level"},
        {ZSTD_c_windowLog, wlog, "window"},
        {ZSTD_c_checksumFlag, 1, "checksum"},
        {ZSTD_c_enableLongDistanceMatching, o.long_mode ? 1 : 0, "long distance matching"},
        {ZSTD_c_nbWorkers, workers, "threads"},
    };
    for (const auto& p : params) TORVEL_TRY(zstd_check(ZSTD_CCtx_setParameter(c.get(), p.p, p.v), output, p.name));
    // The pledged size goes into the frame, and zstd fails the frame if the stream differs from
    // it. This is why pack_contents refuses files that shrink or grow.
    TORVEL_TRY(zstd_check(ZSTD_CCtx_setPledgedSrcSize(c.get(), stream_size), output, "size"));
    return c;
}

Status copy_stub(const PackOptions& o, int fd, const fs::path& output) {
    if (!o.launcher) {
        // The cached stub is chosen when a cache name is set; otherwise the plain stub is used.
        const auto stub = o.cache_name ? o.cached_stub : o.stub;
        if (stub.empty()) return Error{output.string(), "this build has no launcher stub; pass --launcher"};
        if (!write_full(fd, stub.data(), stub.size())) return errno_error(output.string(), "cannot write");
        return {};
    }
    const std::string name = o.launcher->string();
    UniqueFd in(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno_error(name, "cannot open launcher");
    std::vector<unsigned char> buf(READ_CHUNK);
    bool first = true;
    for (;;) {
        size_t got;
        if (!read_full(in.get(), buf.data(), buf.size(), got)) return errno_error(name, "cannot read launcher");
        // Only the first chunk is checked. The literal is split because "\x7fE" would parse as one
        // hex escape, since 'E' is a hex digit.
        if (first && (got < 4 || std::memcmp(buf.data(), "\x7f" "ELF", 4) != 0))
            return Error{name, "launcher is not an ELF executable"};
        first = false;
        // A read of 0 bytes means end of file. An empty launcher was already rejected by the
        // length check on the first chunk.
        if (got == 0) return {};
        if (!write_full(fd, buf.data(), got)) return errno_error(output.string(), "cannot write");
    }
}

Status pack_contents(const Tree& tree, FrameWriter& w, bool verbose, Progress& progress) {
    std::vector<unsigned char> buf(READ_CHUNK);
    // Hard links are packed as separate copies; -v says so.
    std::map<std::pair<uint64_t, uint64_t>, const std::string*> first_name;
    // Records are streamed in tree order; the first one is the program entry.
    for (const auto& r : tree.records) {
        if (verbose) {
            std::string what = r.kind == Kind::Link ? "-> " + quote_for_line(r.target, true) : std::to_string(r.size);
            progress.print(fmt::format("{:<10} {:>12}  {}\n", kind_name(r.kind), what, quote_for_line(r.name)));
            // Only in verbose mode are files with a known inode keyed by (device, inode). The
            // first name is kept, and each later name for the same file draws the warning.
            if (r.ino) {
                auto [it, fresh] = first_name.try_emplace({r.dev, r.ino}, &r.name);
                if (!fresh)
                    progress.print(fmt::format(
                               "torvel-onefile: warning: {} is a hard link to {}; its {} bytes are packed again "
                               "as a separate copy\n",
                               quote_for_line(r.name), quote_for_line(*it->second), r.size));
            }
        }
        const unsigned char flags = r.kind == Kind::Link         ? layout::FLAG_LINK
                                    : r.kind == Kind::Executable ? layout::FLAG_EXECUTABLE
                                                                 : 0;
        const std::string head = encode_record_head(r.name, flags, r.target, r.size);
        TORVEL_TRY(w.feed(head.data(), head.size()));
        // A link's head carries its target and the link has no content bytes.
        if (r.kind == Kind::Link) continue;

        const fs::path path = tree.dir / r.name;
        // O_NOFOLLOW makes opening fail if the file was replaced by a link after the scan.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno_error(path.string(), "cannot read");
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        uint64_t left = r.size;
        // Exactly r.size bytes are read, because the head already written promises that many.
        while (left > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            size_t got;
            if (!read_full(fd.get(), buf.data(), want, got)) return errno_error(path.string(), "cannot read");
            if (got < want) return Error{path.string(), "file shrank while being packed"};
            TORVEL_TRY(w.feed(buf.data(), got));
            left -= got;
        }
        char extra;
        size_t got;
        // Reading one more byte detects a file that grew past its recorded size.
        if (read_full(fd.get(), &extra, 1, got) && got != 0)
            return Error{path.string(), "file grew while being packed"};
    }
    static const char end_marker = 0;
    // A single zero byte after the last record ends the entry stream.
    return w.feed(&end_marker, 1);
}

void warn_entry_path(const std::string& entry) {
    // Adds the widest run directory, the entry and TMPDIR_MARGIN, and warns if the sum exceeds
    // MAX_NAME.
    size_t worst = WIDEST_RUN_DIR.size() + entry.size();
    if (worst + TMPDIR_MARGIN > MAX_NAME)
        fmt::print(stderr,
                   "torvel-onefile: warning: program entry path \"{}\" is {} bytes; under {} it leaves less than "
                   "{} bytes of the launcher's {}-byte path for a longer TMPDIR\n",
                   entry, entry.size(), WIDEST_RUN_DIR, TMPDIR_MARGIN, MAX_NAME);
}

}  // namespace

std::string default_cache_name(const fs::path& output) {
    std::string name = output.filename().string();
    // "app.bin" becomes "app" and "app" stays "app". ".bin" becomes empty, which main then rejects
    // as a cache name.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".bin") == 0) name.resize(name.size() - 4);
    return name;
}

Result<fs::path> default_output(const fs::path& dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec).lexically_normal();
    std::string name = abs.filename().string();
    if (name.empty()) name = abs.parent_path().filename().string();  // "dir/" normalizes to "dir/"
    // "." resolves to "/cwd/", which normalizes with an empty filename, so "cwd.bin" is used. "/"
    // has no usable name and is refused.
    if (ec || name.empty() || name == "." || name == "..")
        return Error{dir.string(), "cannot name the output after this directory; give one with -o"};
    return fs::path(name + ".bin");
}

Status pack(const PackOptions& o) {
    fs::path output = o.output;
    if (output.empty()) {
        auto d = default_output(o.dir);
        if (!d) return d.error();
        output = *d;
    }

    auto scanned = scan_tree(o.dir, o.entry);
    if (!scanned) return scanned.error();
    const Tree& tree = *scanned;
    const std::string& entry = tree.records.front().name;
    // This is the hard limit: the run directory's length without the four bytes of "/tmp", plus
    // the entry. The warning below handles a longer TMPDIR.
    if (WIDEST_RUN_DIR.size() - std::string_view("/tmp").size() + entry.size() > MAX_NAME)
        return Error{(o.dir / entry).string(),
                     fmt::format("program entry path is too long: the launcher's full path to it (at least "
                                 "\"/onefile_<pid>_<sec>_<usec>/\" plus the name) must fit {} bytes",
                                 MAX_NAME)};
    warn_entry_path(entry);

    const uint64_t stream_size = tree.stream_size();
    // The zstd context is configured before the temporary exists, so a rejected option leaves
    // nothing on disk.
    auto cctx = make_cctx(o, stream_size, output);
    if (!cctx) return cctx.error();

    auto tmp = TempOutput::create(output);
    if (!tmp) return tmp.error();
    TORVEL_TRY(copy_stub(o, tmp->fd(), output));
    if (!write_full(tmp->fd(), layout::HEADER, layout::HEADER_SIZE)) return errno_error(output.string(), "cannot write");
    // A cached application's identity frame goes in front of the entry
    // frame; its id is known only once the stream is hashed, so it is
    // written over its placeholder at the end.
    std::string identity_frame;
    off_t identity_at = 0;
    std::optional<Sha256> identity;
    if (o.cache_name) {
        // The placeholder id has the final id's length, so the frame written now is the same size
        // as the one that replaces it.
        identity_frame = encode_identity_frame(std::string(layout::identity::ID_HEX_LENGTH, '0'), *o.cache_name, entry);
        identity_at = ::lseek(tmp->fd(), 0, SEEK_CUR);
        if (identity_at < 0 || !write_full(tmp->fd(), identity_frame.data(), identity_frame.size()))
            return errno_error(output.string(), "cannot write");
        identity.emplace();
    }

    // Progress is shown only when not quiet and stderr is a terminal.
    Progress progress(!o.quiet && ::isatty(STDERR_FILENO), stream_size);
    FrameWriter w(cctx->get(), tmp->fd(), output, progress, identity ? &*identity : nullptr);
    Status packed = pack_contents(tree, w, o.verbose, progress);
    // The frame is ended only if the contents were packed. finish runs either way, so the display
    // is closed before any error is reported.
    if (packed) packed = w.end();
    progress.finish();
    TORVEL_TRY(packed);

    unsigned char trailer[layout::TRAILER_SIZE];
    // The trailer records the size of everything between the stub and the trailer: header,
    // identity frame and entry frame.
    layout::write_u64le(trailer, layout::HEADER_SIZE + identity_frame.size() + w.written());
    if (!write_full(tmp->fd(), trailer, sizeof trailer)) return errno_error(output.string(), "cannot write");
    std::string id;
    if (identity) {
        id = identity_hex(*identity);
        identity_frame = encode_identity_frame(id, *o.cache_name, entry);
        // pwrite writes at identity_at without moving the file offset, overwriting the placeholder
        // frame with one carrying the real id.
        if (::pwrite(tmp->fd(), identity_frame.data(), identity_frame.size(), identity_at) !=
            static_cast<ssize_t>(identity_frame.size()))
            return errno_error(output.string(), "cannot write");
    }
    struct stat st;
    // The stat happens before commit, because commit closes the descriptor; its size is used in
    // the summary.
    if (::fstat(tmp->fd(), &st) != 0) return errno_error(output.string(), "cannot stat");
    TORVEL_TRY(tmp->commit());

    if (!o.quiet) {
        uint64_t in = tree.content_size();
        // For 1000 bytes in and 250 written this shows 25.0%. With no content it shows 0.0 instead
        // of dividing by zero.
        fmt::print(stderr, "{}: {} records, {} in, {} out ({} compressed, {:.1f}% of input), {:.2f} s\n",
                   output.string(), tree.records.size(), human_bytes(in), human_bytes(static_cast<uint64_t>(st.st_size)),
                   human_bytes(w.written()),
                   in ? 100.0 * static_cast<double>(w.written()) / static_cast<double>(in) : 0.0,
                   progress.elapsed_seconds());
        if (identity) fmt::print(stderr, "{}: cached application {}, version {}\n", output.string(), *o.cache_name, id);
    }
    return {};
}

}  // namespace torvel::pack
