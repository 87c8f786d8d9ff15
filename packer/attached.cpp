/*
 * Builds the attached data in memory, in the layout read_archive parses. encode_record_head and
 * encode_entry_stream produce the entry stream, and compress_frame turns it into one checksummed
 * zstd frame. encode_identity_frame and identity_of make the optional identity frame, and attach
 * or attach_raw append the header, the attached bytes and the length trailer to a stub. The
 * encoders take their input as given, so malformed layouts can be built as easily as valid ones.
 */
#include "packer/attached.h"

#include <sys/stat.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/layout.h"
#include "packer/sha256.h"

namespace torvel::pack {

namespace {

// Eight bytes, little-endian, as layout::write_u64le lays them out.
void append_u64(std::string& out, uint64_t v) {
    unsigned char b[8];
    layout::write_u64le(b, v);
    out.append(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace

std::string encode_record_head(std::string_view name, unsigned char flags, std::string_view link_target,
                               uint64_t size) {
    std::string out(name);
    out += '\0';
    out += static_cast<char>(flags);
    // As in the parser, the link flag selects a terminated target instead of a size field.
    if (flags & layout::FLAG_LINK) {
        out += link_target;
        out += '\0';
    } else {
        append_u64(out, size);
    }
    return out;
}

std::string encode_entry_stream(std::span<const MemoryEntry> entries, bool end_marker) {
    std::string out;
    for (const auto& e : entries) {
        out += encode_record_head(e.name, e.flags, e.link_target, e.content.size());
        // A link's content field is never written, even when it is non-empty.
        if (!(e.flags & layout::FLAG_LINK)) out += e.content;
    }
    // A single NUL, which the parser reads as an empty name.
    if (end_marker) out += '\0';
    return out;
}

std::string encode_identity_frame(std::string_view id, std::string_view name, std::string_view entry) {
    namespace ident = layout::identity;
    std::string content(reinterpret_cast<const char*>(ident::TAG), sizeof ident::TAG);
    // The id has no terminator: the reader takes exactly ID_HEX_LENGTH characters, so an id of any
    // other length shifts the name.
    content += id;
    content += name;
    content += '\0';
    content += entry;
    content += '\0';
    std::string out(ident::FRAME_HEADER_SIZE, '\0');
    // Magic and content length go in as little-endian 32-bit values in the first eight header
    // bytes; any further header bytes stay zero.
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(ident::MAGIC >> (8 * i));
        out[4 + i] = static_cast<char>(content.size() >> (8 * i));
    }
    return out + content;
}

std::string identity_of(std::string_view entry_stream) {
    Sha256 sha;
    sha.update(entry_stream.data(), entry_stream.size());
    return identity_hex(sha);
}

std::string compress_frame(std::string_view data, int level) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (!cctx) throw std::runtime_error("zstd: out of memory");
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    // The window stays within the limit read_archive enforces.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, layout::MAX_WINDOW_LOG);
    // compressBound sizes the buffer so one ZSTD_compress2 call always has room.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
    // The context is freed before the error check, so a failure does not leak it.
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

std::string attach_raw(std::string_view stub, std::string_view attached, uint64_t trailer_value) {
    std::string out(stub);
    out += attached;
    append_u64(out, trailer_value);
    return out;
}

std::string attach(std::string_view stub, std::string_view frame) {
    std::string attached(reinterpret_cast<const char*>(layout::HEADER), layout::HEADER_SIZE);
    attached += frame;
    // The trailer value is header plus frame length, which read_archive reads as L.
    return attach_raw(stub, attached, attached.size());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inner scope closes the stream, flushing every byte, before the mode changes.
void write_executable(const std::filesystem::path& path, std::string_view bytes) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    ::chmod(path.c_str(), 0755);
}

}  // namespace torvel::pack
