// The attached data reader: maps the launcher's own executable, locates the
// attached data from its trailer, checks the header and decodes the entry
// stream lazily, one decode buffer at a time. Every failure ends the process
// with a message and status 2.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <zstd.h>

struct AttachedData {
    bool failed;                           // open, lseek or mmap failed
    int error;                             // errno of the failed call
    const char* failed_operation;          // "open", "lseek" or "mmap"
    const unsigned char* mapping;          // the whole executable, read-only
    int descriptor;                        // open while mapped
    off_t file_size;                       // S
    uint64_t payload_length;               // L, from the trailer
    const unsigned char* compressed_start; // payload_start + 3
    const unsigned char* payload_start;    // the header; null when L lies outside the file
};

struct PayloadReader {
    // While decoding: size DECODE_CHUNK, pos = bytes produced. Between
    // decodes: size = bytes the last decode produced, pos = read cursor.
    ZSTD_outBuffer window;
    ZSTD_inBuffer input;         // the compressed stream, straight from the mapping
    ZSTD_DCtx* decoder;
    // The last decode filled the whole buffer, so the decoder may still hold
    // output although all input is consumed. Lasts across reads until a
    // decode that does not fill the buffer.
    bool may_hold_output;
    size_t input_released;       // compressed bytes whose pages were given back
};

extern AttachedData attached_data;
extern PayloadReader payload_reader;

void open_attached_data(void);
void locate_attached_data(void);
void check_attached_header(void);
void create_payload_reader(void);

// Stores exactly n (≥ 1) bytes of the entry stream, or ends the process.
void read_payload_bytes(void* destination, uint64_t n);
void read_payload_byte(unsigned char* destination);
// Stores the bytes up to and including the next zero byte. Never stores more
// than `capacity` bytes; false when no zero byte came within them.
bool read_payload_string(char* destination, size_t capacity);

void release_attached_data(void);
