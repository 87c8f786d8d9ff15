// Reading a packed executable: locate the attached data from the trailer,
// decode the one frame as a stream and hand out the records as they come.
// Memory stays bounded whatever the size of the records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "packer/result.h"

namespace torvel::pack {

struct RecordHeader {
    uint64_t index = 0;          // 0 is the program entry
    uint64_t stream_offset = 0;  // where the record starts in the entry stream
    std::string name;
    unsigned char flags = 0;
    uint64_t size = 0;           // regular records
    std::string target;          // link records

    bool link() const;
    bool executable() const;
    const char* kind() const;    // "file", "executable" or "link"
};

class RecordVisitor {
public:
    virtual ~RecordVisitor() = default;
    virtual Status begin(const RecordHeader&) { return {}; }
    virtual Status content(std::span<const unsigned char>) { return {}; }
    virtual Status end(const RecordHeader&) { return {}; }
};

// What the identity frame of a cached application says.
struct CacheIdentity {
    std::string name;   // the directory in the cache base
    std::string id;     // the version: 128 bits of SHA-256 of the entry stream, hex
    std::string entry;  // the program entry's name
};

struct ArchiveInfo {
    uint64_t file_size = 0;
    uint64_t image_size = 0;      // the launcher stub in front
    uint64_t frame_offset = 0;
    uint64_t frame_size = 0;
    uint64_t window_size = 0;
    uint64_t stream_size = 0;     // decoded bytes
    uint64_t records = 0, files = 0, executables = 0, links = 0;
    uint64_t content_bytes = 0;
    std::string entry;
    std::optional<CacheIdentity> cache;  // a cached application
};

// Reads `app` start to end, checking what the launcher relies on, and calls
// the visitor for each record. The first problem ends the read; its message
// carries the offset (in the file, or in the decoded entry stream).
Result<ArchiveInfo> read_archive(const std::filesystem::path& app, RecordVisitor& visitor);

}  // namespace torvel::pack
