// In-memory building blocks of the attached data: the entry stream, a zstd
// frame, and the stub with header, frame and trailer appended. The tree
// packer streams the same layout from files; the tests use these to craft
// executables, valid or damaged, in-process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace torvel::pack {

struct MemoryEntry {
    std::string name;
    unsigned char flags = 0;   // layout::FLAG_EXECUTABLE, layout::FLAG_LINK, or any byte
    std::string link_target;   // for link records
    std::string content;       // for regular records
};

// Everything of one record that comes before its content: the name, the flag
// byte, then the link target (link flag set) or the size field.
std::string encode_record_head(std::string_view name, unsigned char flags, std::string_view link_target,
                               uint64_t size);

// The entry stream of the records, with the end marker unless told otherwise.
std::string encode_entry_stream(std::span<const MemoryEntry> entries, bool end_marker = true);

// One zstd frame holding `data`, with a content checksum and a window of at
// most 2^27 bytes.
std::string compress_frame(std::string_view data, int level = 3);

// The identity frame of a cached application (common/layout.h): a zstd
// skippable frame holding the id, the cache name and the program entry.
std::string encode_identity_frame(std::string_view id, std::string_view name, std::string_view entry);

// The identity of an entry stream: 128 bits of SHA-256, lowercase hex.
std::string identity_of(std::string_view entry_stream);

// stub + header + frame + trailer (L = 3 + frame length).
std::string attach(std::string_view stub, std::string_view frame);

// stub + arbitrary attached bytes + a trailer holding `trailer_value`.
std::string attach_raw(std::string_view stub, std::string_view attached, uint64_t trailer_value);

std::string read_file(const std::filesystem::path& path);
// Writes the bytes and makes the file mode 0755.
void write_executable(const std::filesystem::path& path, std::string_view bytes);

}  // namespace torvel::pack
