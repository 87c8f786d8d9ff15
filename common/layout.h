// The layout of the attached data, shared by the launcher, the packing tool
// and the tests. An executable that carries an application is:
//
//   program image | header "OFH" | one zstd frame | trailer (u64 LE)
//
// The trailer holds L, the length of header plus frame, so the attached data
// is found from the end of the file alone. The frame decodes to the entry
// stream: records of
//
//   name\0  flags  (link target\0 | size u64 LE, content[size])
//
// ended by one empty name (a single zero byte). The first record is the
// program entry.
//
// A cached application (packed with --cache) puts one zstd skippable frame,
// the identity, between the header and the entry frame:
//
//   program image | "OFH" | identity frame | zstd frame | trailer
//
// L then counts header, identity frame and zstd frame. The decoder skips the
// identity frame by itself; the launcher reads it without decoding anything.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

namespace layout {

inline constexpr unsigned char HEADER[3] = {0x4F, 0x46, 0x48};  // "OFH"
inline constexpr size_t HEADER_SIZE = sizeof(HEADER);
inline constexpr size_t TRAILER_SIZE = 8;
inline constexpr size_t SIZE_FIELD = 8;

// Flag byte of a record; bits 2 to 7 are ignored by the launcher.
inline constexpr unsigned char FLAG_EXECUTABLE = 0x01;
inline constexpr unsigned char FLAG_LINK = 0x02;

// Capacities, each counting the terminating NUL.
inline constexpr size_t NAME_CAPACITY = 1024;   // names, link targets, program entry path
inline constexpr size_t PATH_CAPACITY = 4096;   // target directory + "/" + name
inline constexpr size_t KEY_CAPACITY = 1024;    // a key name between braces in a path pattern

inline constexpr size_t DECODE_CHUNK = 131072;  // == ZSTD_DStreamOutSize()

// The decoder keeps zstd's default window limit of (1 << 27) + 1 bytes, so
// the largest frame window a packer may emit is 2^27.
inline constexpr int MAX_WINDOW_LOG = 27;

// The permission bits of an unpacked file whose record has the executable
// flag: owner execute always, other execute when the group may read; nothing
// is removed.
inline mode_t executable_mode(mode_t mode) {
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXOTH;
    return mode;
}

inline uint64_t read_u64le(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

inline void write_u64le(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

inline uint32_t read_u32le(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The identity frame: a zstd skippable frame (magic, u32 LE content size)
// whose content is
//
//   "TVC1" | id (ID_HEX_LENGTH lowercase hex digits) | name\0 | entry\0
//
// id: the first 128 bits of SHA-256 over the decoded entry stream. name: the
// cache directory's name (1..255 bytes, no '/', not "." or ".."). entry: the
// program entry's name, the first record's, so that a run from the cache
// needs no decoding.
namespace identity {
inline constexpr uint32_t MAGIC = 0x184D2A5C;  // within zstd's skippable range
inline constexpr size_t FRAME_HEADER_SIZE = 8;
inline constexpr unsigned char TAG[4] = {'T', 'V', 'C', '1'};
inline constexpr size_t ID_HEX_LENGTH = 32;
inline constexpr size_t ID_CAPACITY = ID_HEX_LENGTH + 1;
inline constexpr size_t MAX_NAME_LENGTH = 255;
inline constexpr size_t MAX_CONTENT =
    sizeof(TAG) + ID_HEX_LENGTH + (MAX_NAME_LENGTH + 1) + NAME_CAPACITY;
}  // namespace identity

}  // namespace layout
