/*
 * Validates a packed executable end to end and streams its records to a visitor. read_archive
 * reads the trailer at the file's end to find the attached data, checks its header and the ELF
 * image in front, and peels off an optional identity frame through read_identity. It then inspects
 * the zstd frame header and decodes the frame in bounded chunks. Each decoded chunk goes to a
 * StreamParser, a state machine that rebuilds record headers across chunk boundaries, calls the
 * visitor and tallies into the shared ArchiveInfo. With an identity present, the decoded stream is
 * also hashed and compared with it once parsing has finished.
 */
#define ZSTD_STATIC_LINKING_ONLY  // frame header and parameter queries
#include "packer/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "common/layout.h"
#include "packer/names.h"
#include "packer/sha256.h"
#include "paths/cache_dir.h"
#include "packer/unique.h"

namespace torvel::pack {

bool RecordHeader::link() const { return flags & layout::FLAG_LINK; }
// A record with the link flag is never executable, even if its flag byte also carries
// FLAG_EXECUTABLE, so kind() places each record in exactly one of its three kinds.
bool RecordHeader::executable() const { return !link() && (flags & layout::FLAG_EXECUTABLE); }
const char* RecordHeader::kind() const { return link() ? "link" : executable() ? "executable" : "file"; }

namespace {

// Splits the decoded entry stream into records, in pieces of any size.
class StreamParser {
public:
    // Holds references to the caller's name, visitor and info, so all three must outlive the
    // parser; info is updated as each record finishes.
    StreamParser(const std::string& app, RecordVisitor& v, ArchiveInfo& info) : app_(app), v_(v), info_(info) {}

    // Consumes the whole chunk: each state takes only what it needs and leaves the rest to the
    // next state, so a field split across calls resumes where it stopped. An example is a size
    // field with some bytes in one chunk and the rest in the next. The first failing check or
    // visitor call returns at once, leaving the rest of the chunk unread.
    Status feed(const unsigned char* p, size_t n) {
        while (n > 0) {
            switch (state_) {
                case State::Name: {
                    const unsigned char* nul = static_cast<const unsigned char*>(std::memchr(p, 0, n));
                    // Takes up to the terminator, or the whole chunk when the name goes on past
                    // it.
                    size_t take = nul ? static_cast<size_t>(nul - p) : n;
                    // The limit applies to the name accumulated over all chunks so far, not just
                    // this piece.
                    if (rec_.name.size() + take > MAX_NAME)
                        return fail(rec_.stream_offset, fmt::format("record {}: name longer than {} bytes",
                                                                    rec_.index, MAX_NAME));
                    rec_.name.append(reinterpret_cast<const char*>(p), take);
                    advance(p, n, take);
                    // No terminator yet: n is now zero, so the loop ends and the next feed keeps
                    // appending to the same name.
                    if (!nul) break;
                    advance(p, n, 1);
                    // An empty name, a lone NUL where a name would start, is the end marker.
                    if (rec_.name.empty()) {
                        state_ = State::Done;
                        break;
                    }
                    // The path check can only run here, once the whole name is known.
                    if (auto why = name_problem(rec_.name); !why.empty())
                        return fail(rec_.stream_offset, fmt::format("record {} \"{}\": {}; the launcher would "
                                                                    "write outside its directory",
                                                                    rec_.index, rec_.name, why));
                    state_ = State::Flags;
                    break;
                }
                // The single flag byte decides whether a link target or a size field follows.
                case State::Flags:
                    rec_.flags = *p;
                    advance(p, n, 1);
                    if (rec_.link()) {
                        state_ = State::Target;
                    } else {
                        state_ = State::Size;
                        // Reset for each record because the size field may arrive over several
                        // feed calls.
                        size_have_ = 0;
                    }
                    break;
                case State::Target: {
                    const unsigned char* nul = static_cast<const unsigned char*>(std::memchr(p, 0, n));
                    size_t take = nul ? static_cast<size_t>(nul - p) : n;
                    // Unlike the name check, this reports the current stream offset rather than
                    // the record's start.
                    if (rec_.target.size() + take > MAX_TARGET)
                        return fail(offset_, fmt::format("record {} \"{}\": link target longer than {} bytes",
                                                         rec_.index, rec_.name, MAX_TARGET));
                    rec_.target.append(reinterpret_cast<const char*>(p), take);
                    advance(p, n, take);
                    if (!nul) break;
                    advance(p, n, 1);
                    // Links carry no content, so begin and end run back to back once the target is
                    // complete.
                    TORVEL_TRY(begin());
                    TORVEL_TRY(finish_record());
                    break;
                }
                case State::Size: {
                    // Copies only as many bytes as the size field still lacks.
                    size_t take = std::min(n, layout::SIZE_FIELD - size_have_);
                    std::memcpy(size_buf_ + size_have_, p, take);
                    size_have_ += take;
                    advance(p, n, take);
                    if (size_have_ < layout::SIZE_FIELD) break;
                    rec_.size = layout::read_u64le(size_buf_);
                    left_ = rec_.size;
                    TORVEL_TRY(begin());
                    // A zero-size record finishes at once, so the visitor never gets an empty
                    // content call for it.
                    if (left_ == 0) TORVEL_TRY(finish_record());
                    else state_ = State::Content;
                    break;
                }
                case State::Content: {
                    // The minimum is at most n, so the narrowing cast keeps its value.
                    size_t take = static_cast<size_t>(std::min<uint64_t>(n, left_));
                    TORVEL_TRY(v_.content({p, take}));
                    advance(p, n, take);
                    left_ -= take;
                    if (left_ == 0) TORVEL_TRY(finish_record());
                    break;
                }
                // Any byte at all after the end marker is an error.
                case State::Done:
                    return fail(offset_, "data after the end marker");
            }
        }
        return {};
    }

    // Called after the last chunk. Only Done is a complete stream, and only with at least one
    // record. Stopping in Name with nothing read means the stream ended between records without
    // the marker; any other state means a record was cut off.
    Status finish() {
        if (state_ == State::Done) {
            if (info_.records == 0) return fail(0, "no records: the program entry is missing");
            return {};
        }
        if (state_ == State::Name && rec_.name.empty())
            return fail(offset_, "entry stream ends without the end marker");
        return fail(offset_, fmt::format("entry stream ends inside record {} \"{}\"", rec_.index, rec_.name));
    }

private:
    enum class State { Name, Flags, Target, Size, Content, Done };

    // Keeps p, n and offset_ in step; offset_ counts decoded bytes from the start of the entry
    // stream.
    void advance(const unsigned char*& p, size_t& n, size_t k) {
        p += k;
        n -= k;
        offset_ += k;
    }

    // Offsets in these messages are positions in the decoded stream, not in the file.
    Error fail(uint64_t offset, const std::string& what) const {
        return Error{app_, fmt::format("entry stream offset {}: {}", offset, what)};
    }

    // Record 0 must be a regular executable file. Its name becomes info.entry, and the visitor's
    // begin runs only after that check passes.
    Status begin() {
        if (rec_.index == 0) {
            if (!rec_.executable())
                return fail(rec_.stream_offset, fmt::format("the program entry \"{}\" is a {}, not an executable "
                                                            "file",
                                                            rec_.name, rec_.kind()));
            info_.entry = rec_.name;
        }
        return v_.begin(rec_);
    }

    // The visitor's end runs first, so a failing end leaves the counters untouched. For a link,
    // size is still 0 from the reset, so content_bytes counts regular records only.
    Status finish_record() {
        TORVEL_TRY(v_.end(rec_));
        ++info_.records;
        if (rec_.link()) ++info_.links;
        else if (rec_.executable()) ++info_.executables;
        else ++info_.files;
        info_.content_bytes += rec_.size;
        uint64_t next = rec_.index + 1;
        // Resets the record but carries the numbering on. If record 0 ends at stream offset 120,
        // the next record gets index 1 and stream_offset 120.
        rec_ = RecordHeader{};
        rec_.index = next;
        rec_.stream_offset = offset_;
        state_ = State::Name;
        return {};
    }

    const std::string& app_;
    RecordVisitor& v_;
    ArchiveInfo& info_;
    State state_ = State::Name;
    RecordHeader rec_;
    uint64_t offset_ = 0;
    // Holds the partial size field between feed calls; only the first size_have_ bytes are valid.
    unsigned char size_buf_[layout::SIZE_FIELD];
    size_t size_have_ = 0;
    // Content bytes of the current record still to come.
    uint64_t left_ = 0;
};

// The identity frame at `at`, if there is one: *size is set to its length
// (0 when the attached data has none).
Result<std::optional<CacheIdentity>> read_identity(int fd, const std::string& app, uint64_t at, uint64_t room,
                                                   uint64_t& size) {
    namespace ident = layout::identity;
    // Errors built here carry the file offset of the identity frame's start.
    auto here = [&](uint64_t off, const std::string& what) {
        return Error{app, fmt::format("file offset {}: identity frame: {}", off, what)};
    };
    // Stays 0 on every path that finds no identity or fails; the caller subtracts it from the
    // frame region either way.
    size = 0;
    unsigned char head[ident::FRAME_HEADER_SIZE];
    size_t got;
    // Too little room for a frame header means there is no identity frame, not an error.
    if (room < sizeof head) return std::optional<CacheIdentity>{};
    if (!pread_full(fd, head, sizeof head, at, got) || got != sizeof head) return errno_error(app, "cannot read");
    // A different magic also means no identity: the bytes are left for the zstd frame check in the
    // caller.
    if (layout::read_u32le(head) != ident::MAGIC) return std::optional<CacheIdentity>{};
    const uint64_t length = layout::read_u32le(head + 4);
    // The subtraction cannot wrap because room was checked against the header size above.
    if (length > ident::MAX_CONTENT || length > room - sizeof head)
        return here(at, fmt::format("{} bytes, more than {}", length, std::min<uint64_t>(ident::MAX_CONTENT, room - sizeof head)));
    std::string content(length, '\0');
    if (!pread_full(fd, content.data(), length, at + sizeof head, got) || got != length)
        return errno_error(app, "cannot read");

    CacheIdentity id;
    const std::string_view tag(reinterpret_cast<const char*>(ident::TAG), sizeof ident::TAG);
    // The content must be the tag, a fixed-length hex id, the NUL-terminated name and the
    // NUL-terminated entry.
    if (content.size() < tag.size() + ident::ID_HEX_LENGTH || content.compare(0, tag.size(), tag) != 0)
        return here(at, "unknown tag");
    id.id = content.substr(tag.size(), ident::ID_HEX_LENGTH);
    // The id is accepted only if cache_entry_kind would classify it as a version directory name.
    if (cache_entry_kind(id.id.c_str()) != CACHE_VERSION)
        return here(at, fmt::format("id \"{}\" is not {} lowercase hex digits", id.id, ident::ID_HEX_LENGTH));
    size_t p = tag.size() + ident::ID_HEX_LENGTH;
    size_t nul = content.find('\0', p);
    if (nul == std::string::npos) return here(at, "name not terminated");
    id.name = content.substr(p, nul - p);
    if (!is_cache_name(id.name.c_str()))
        return here(at, fmt::format("name \"{}\" cannot be a directory name", id.name));
    p = nul + 1;
    nul = content.find('\0', p);
    // The second terminator must be the last byte, so nothing may trail the entry name.
    if (nul == std::string::npos || nul != content.size() - 1) return here(at, "program entry not terminated");
    id.entry = content.substr(p, nul - p);
    // Covers header and content, so the caller can move the frame region past the identity.
    size = sizeof head + length;
    return std::optional<CacheIdentity>(std::move(id));
}

}  // namespace

Result<ArchiveInfo> read_archive(const std::filesystem::path& path, RecordVisitor& visitor) {
    const std::string app = path.string();
    auto at = [&](uint64_t off, const std::string& what) { return Error{app, fmt::format("file offset {}: {}", off, what)}; };

    // O_CLOEXEC keeps the descriptor out of any program started while it is open.
    UniqueFd fd(::open(app.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno_error(app, "cannot open");
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return errno_error(app, "cannot stat");
    if (!S_ISREG(st.st_mode)) return Error{app, "not a regular file"};

    ArchiveInfo info;
    // Everything below is located from the end of the file, starting with the trailer.
    const uint64_t S = info.file_size = static_cast<uint64_t>(st.st_size);
    size_t got;
    if (S < layout::TRAILER_SIZE)
        return at(0, fmt::format("file of {} bytes is too short to hold a trailer", S));
    unsigned char trailer[layout::TRAILER_SIZE];
    if (!pread_full(fd.get(), trailer, sizeof trailer, S - layout::TRAILER_SIZE, got) || got != sizeof trailer)
        return errno_error(app, "cannot read");
    // L is the length of the attached data, header through frame, without the trailer itself.
    const uint64_t L = layout::read_u64le(trailer);
    const uint64_t room = S - layout::TRAILER_SIZE;
    // L must at least cover the header and must fit between the file start and the trailer.
    if (L < layout::HEADER_SIZE || L > room)
        return at(room, fmt::format("bad trailer: attached data length {} is outside {}..{}", L, layout::HEADER_SIZE,
                                    room));

    // The attached data ends right where the trailer begins, so it starts L bytes before that
    // point.
    const uint64_t header_at = room - L;
    unsigned char header[layout::HEADER_SIZE];
    if (!pread_full(fd.get(), header, sizeof header, header_at, got) || got != sizeof header)
        return errno_error(app, "cannot read");
    if (std::memcmp(header, layout::HEADER, layout::HEADER_SIZE) != 0)
        return at(header_at, "bad header: the attached data does not start with \"OFH\"");
    // Everything in front of the header is the program image.
    info.image_size = header_at;
    unsigned char magic[4] = {};
    // header_at >= 4 ensures the image is long enough to hold the ELF magic before it is read.
    if (header_at < 4 || !pread_full(fd.get(), magic, 4, 0, got) || std::memcmp(magic, "\x7f" "ELF", 4) != 0)
        return at(0, "the program image in front of the attached data is not an ELF executable");

    // The frame region starts after the header and spans the rest of L.
    info.frame_offset = header_at + layout::HEADER_SIZE;
    info.frame_size = L - layout::HEADER_SIZE;
    uint64_t identity_size = 0;
    // A missing identity yields an empty optional and size 0, so the adjustments below change
    // nothing.
    auto identity = read_identity(fd.get(), app, info.frame_offset, info.frame_size, identity_size);
    if (!identity) return identity.error();
    info.cache = std::move(*identity);
    info.frame_offset += identity_size;
    info.frame_size -= identity_size;
    const uint64_t frame_end = info.frame_offset + info.frame_size;

    unsigned char fh_buf[ZSTD_FRAMEHEADERSIZE_MAX];
    // Capped to the region's size, so a tiny frame is not read past its end.
    size_t fh_len = static_cast<size_t>(std::min<uint64_t>(sizeof fh_buf, info.frame_size));
    if (!pread_full(fd.get(), fh_buf, fh_len, info.frame_offset, got) || got != fh_len)
        return errno_error(app, "cannot read");
    ZSTD_frameHeader fh;
    size_t r = ZSTD_getFrameHeader(&fh, fh_buf, fh_len);
    // ZSTD_getFrameHeader returns 0 when the header is complete, a positive count when it needs
    // more bytes, or an error; a skippable frame is rejected here.
    if (ZSTD_isError(r) || (r == 0 && fh.frameType != ZSTD_frame))
        return at(info.frame_offset, "no zstd frame after the header");
    // A positive result means the region ends before the frame header does.
    if (r > 0) return at(info.frame_offset, "frame truncated inside its frame header");
    info.window_size = fh.windowSize;
    // The same limit is set on the decoder below; checking it here gives a clear message instead
    // of a decoder error.
    if (fh.windowSize > (uint64_t{1} << layout::MAX_WINDOW_LOG))
        return at(info.frame_offset, fmt::format("frame window is {} bytes, the launcher decodes at most 2^{}",
                                                 fh.windowSize, layout::MAX_WINDOW_LOG));
    // With the checksum flag set, zstd verifies the content checksum when the frame ends; frames
    // without one are refused.
    if (!fh.checksumFlag) return at(info.frame_offset, "frame has no content checksum");

    DCtxPtr dctx(ZSTD_createDCtx());
    if (!dctx) return Error{app, "zstd: out of memory"};
    ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, layout::MAX_WINDOW_LOG);

    StreamParser parser(app, visitor, info);
    Sha256 stream_hash;
    // Input is read in zstd's recommended block size and output comes in DECODE_CHUNK pieces, so
    // memory stays fixed whatever the record sizes.
    std::vector<unsigned char> in_buf(ZSTD_DStreamInSize());
    std::vector<unsigned char> out_buf(layout::DECODE_CHUNK);
    uint64_t pos = info.frame_offset;
    bool frame_done = false;
    // Each pass reads one input buffer, never past the region end, until the decoder reports the
    // frame complete.
    while (pos < frame_end && !frame_done) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(in_buf.size(), frame_end - pos));
        if (!pread_full(fd.get(), in_buf.data(), want, pos, got) || got != want) return errno_error(app, "cannot read");
        ZSTD_inBuffer in{in_buf.data(), want, 0};
        ZSTD_outBuffer out;
        // The inner loop repeats while input remains, or while the output buffer came back full
        // because more output may still be pending.
        do {
            out = {out_buf.data(), out_buf.size(), 0};
            r = ZSTD_decompressStream(dctx.get(), &out, &in);
            if (ZSTD_isError(r)) return at(pos + in.pos, fmt::format("frame damaged: {}", ZSTD_getErrorName(r)));
            info.stream_size += out.pos;
            // The hash is computed only when there is an identity to compare it with.
            if (info.cache) stream_hash.update(out_buf.data(), out.pos);
            TORVEL_TRY(parser.feed(out_buf.data(), out.pos));
            // Zero means the frame, checksum included, is fully decoded; any region bytes left
            // after it are an error.
            if (r == 0) {
                frame_done = true;
                if (pos + in.pos < frame_end)
                    return at(pos + in.pos, fmt::format("{} bytes after the end of the frame", frame_end - pos - in.pos));
                break;
            }
        } while (in.pos < in.size || out.pos == out.size);
        // Advancing by the whole chunk is correct only when the frame did not end inside it, and
        // that case has already returned or broken out.
        pos += want;
    }
    // The region ran out before the decoder saw the frame's end.
    if (!frame_done) return at(frame_end, "frame truncated: it ends before its last block");
    // Runs after decoding, so a missing end marker or a cut-off last record is still caught.
    TORVEL_TRY(parser.finish());
    // The id must equal the hash of the whole decoded stream, and the identity's entry must equal
    // the first record's name.
    if (info.cache) {
        const std::string actual = identity_hex(stream_hash);
        if (actual != info.cache->id)
            return Error{app, fmt::format("identity {} does not match the contents (their identity is {})",
                                          info.cache->id, actual)};
        if (info.cache->entry != info.entry)
            return Error{app, fmt::format("identity names the program entry \"{}\", the first record is \"{}\"",
                                          info.cache->entry, info.entry)};
    }
    return info;
}

}  // namespace torvel::pack
