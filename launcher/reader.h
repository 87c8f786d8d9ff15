// The attached data reader: maps the launcher's own executable, locates the
// attached data from its trailer, checks the header and decodes the entry
// stream into a ring of decode buffers, on a second thread when one can be
// started. Every failure ends the process with a message and status 2.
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
    // The decoded bytes in hand: dst is one chunk of the ring, size the bytes
    // its decode produced, pos the read cursor. Only the reading thread
    // touches it.
    ZSTD_outBuffer window;
    // The rest belongs to whichever thread decodes.
    ZSTD_inBuffer input;         // the compressed stream, straight from the mapping
    ZSTD_DCtx* decoder;
    // The last decode filled the whole chunk, so the decoder may still hold
    // output although all input is consumed. Lasts until a decode that does
    // not fill its chunk.
    bool may_hold_output;
    size_t input_released;       // compressed bytes whose pages were given back
    unsigned char* chunks;       // DECODE_SLOTS chunks of DECODE_CHUNK bytes
};

// Decoded chunks the decoding thread may hold ready ahead of the reads.
inline constexpr unsigned DECODE_SLOTS = 8;

extern AttachedData attached_data;
extern PayloadReader payload_reader;

void open_attached_data(void);
void locate_attached_data(void);
void check_attached_header(void);

enum class DecodeThread {
    never,
    always,
    // Only for a compressed stream of DECODE_AHEAD_MIN_INPUT bytes or more:
    // below that a second thread costs more than it overlaps.
    for_large_input,
};
inline constexpr size_t DECODE_AHEAD_MIN_INPUT = 1u << 20;

// Allocates the chunks and the decoder and sets the input, then starts the
// decoding thread as `thread` says. That thread blocks every signal and never
// ends the process: a decode error it meets is reported by the read that
// wants bytes past it. Without a thread (or when none can be started) each
// read decodes what it needs itself; the reads hand out the same bytes and
// fail at the same point either way.
void create_payload_reader(DecodeThread thread = DecodeThread::for_large_input);

// Stores exactly n (≥ 1) bytes of the entry stream, or ends the process.
void read_payload_bytes(void* destination, uint64_t n);
void read_payload_byte(unsigned char* destination);
// Points *data at the next bytes of the entry stream, inside the current
// chunk, and consumes them: between 1 and n (≥ 1) bytes, their count
// returned. They stay valid until the next read. Ends the process when the
// stream has no more bytes.
size_t read_payload_span(const unsigned char** data, uint64_t n);
// Stores the bytes up to and including the next zero byte. Never stores more
// than `capacity` bytes; false when no zero byte came within them.
bool read_payload_string(char* destination, size_t capacity);

// Stops and joins the decoding thread (if any), then frees the decoder and
// the chunks. The mapping stays.
void release_payload_reader(void);
// Stops decoding, unmaps the executable, closes it, frees the decoder and
// the chunks.
void release_attached_data(void);
