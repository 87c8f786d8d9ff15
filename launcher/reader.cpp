#include "launcher/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/bounded.h"
#include "common/fail.h"
#include "common/layout.h"
#include "paths/self_path.h"

AttachedData attached_data;
PayloadReader payload_reader;

static constexpr const char* DECODE_FAILED = "Error, couldn't decode attached data.";

// Pages of the compressed stream that the decoder has passed are given back
// every few MiB, so that the resident size of a run does not grow with the
// size of the payload (a private mapping counts every page it has touched).
static constexpr size_t RELEASE_STEP = 1u << 20;

static void fail_attached_data(const char* operation, int error) {
    attached_data.failed = true;
    attached_data.error = error;
    attached_data.failed_operation = operation;
    char text[1024] = "Error, couldn't find attached data:";
    append_bounded(text, operation, sizeof text);
    fatal_errno(text, error);
}

void open_attached_data(void) {
    int fd = open(self_path(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_attached_data("open", errno);

    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        int error = errno;
        close(fd);
        fail_attached_data("lseek", error);
    }
    void* mapping = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
        int error = errno;
        close(fd);
        fail_attached_data("mmap", error);
    }
    madvise(mapping, (size_t)size, MADV_SEQUENTIAL);
    attached_data.mapping = (const unsigned char*)mapping;
    attached_data.descriptor = fd;
    attached_data.file_size = size;
}

void locate_attached_data(void) {
    uint64_t size = (uint64_t)attached_data.file_size;
    if (size < layout::TRAILER_SIZE) return;  // no trailer: payload_start stays null
    uint64_t length = layout::read_u64le(attached_data.mapping + size - layout::TRAILER_SIZE);
    attached_data.payload_length = length;
    // L above S - 8 (a bare stub, whose last bytes are arbitrary) would place
    // the header before the mapping; it is left unlocated and reported as a
    // missing header.
    if (length > size - layout::TRAILER_SIZE) return;
    attached_data.payload_start = attached_data.mapping + size - layout::TRAILER_SIZE - length;
    attached_data.compressed_start = attached_data.payload_start + layout::HEADER_SIZE;
}

void check_attached_header(void) {
    const unsigned char* header = attached_data.payload_start;
    // With L < 3 the header bytes overlap the trailer, whose low byte (0, 1
    // or 2) never matches 'H': such a value fails here.
    if (header == nullptr || header[0] != layout::HEADER[0] || header[1] != layout::HEADER[1] ||
        header[2] != layout::HEADER[2])
        fatal_message("Error, couldn't find attached data header.");
}

void create_payload_reader(void) {
    void* buffer = malloc(layout::DECODE_CHUNK);
    if (!buffer) fatal_message("Error, couldn't allocate memory.");
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (!decoder) fatal_message("Error, couldn't allocate memory.");

    payload_reader.decoder = decoder;
    payload_reader.input.src = attached_data.compressed_start;
    payload_reader.input.size = attached_data.payload_length - layout::HEADER_SIZE;
    payload_reader.input.pos = 0;
    payload_reader.window.dst = buffer;
    payload_reader.window.size = 0;
    payload_reader.window.pos = 0;
    payload_reader.may_hold_output = false;
    payload_reader.input_released = 0;
}

static void release_consumed_input(void) {
    PayloadReader& r = payload_reader;
    if (r.input.pos - r.input_released < RELEASE_STEP) return;
    static const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t begin = (uintptr_t)attached_data.mapping;
    uintptr_t end = ((uintptr_t)r.input.src + r.input.pos) & ~(page - 1);
    if (end > begin) madvise((void*)begin, end - begin, MADV_DONTNEED);
    r.input_released = r.input.pos;
}

void read_payload_bytes(void* destination, uint64_t n) {
    PayloadReader& r = payload_reader;
    unsigned char* out = (unsigned char*)destination;
    for (;;) {
        size_t available = r.window.size - r.window.pos;
        if (available > 0) {
            size_t k = available < n ? available : (size_t)n;
            memcpy(out, (const unsigned char*)r.window.dst + r.window.pos, k);
            r.window.pos += k;
            n -= k;
            if (n == 0) return;
            out += k;
        } else if (r.input.pos < r.input.size || r.may_hold_output) {
            r.window.size = layout::DECODE_CHUNK;
            r.window.pos = 0;
            size_t result = ZSTD_decompressStream(r.decoder, &r.window, &r.input);
            if (ZSTD_isError(result)) fatal_message(DECODE_FAILED);
            r.may_hold_output = r.window.pos == layout::DECODE_CHUNK;
            r.window.size = r.window.pos;
            r.window.pos = 0;
            release_consumed_input();
        } else {
            fatal_message(DECODE_FAILED);  // the stream ended before the wanted bytes
        }
    }
}

void read_payload_byte(unsigned char* destination) {
    PayloadReader& r = payload_reader;
    if (r.window.pos < r.window.size) {  // the common case, without a call
        *destination = ((const unsigned char*)r.window.dst)[r.window.pos++];
        return;
    }
    read_payload_bytes(destination, 1);
}

bool read_payload_string(char* destination, size_t capacity) {
    for (size_t i = 0; i < capacity; ++i) {
        unsigned char byte;
        read_payload_byte(&byte);
        destination[i] = (char)byte;
        if (byte == 0) return true;
    }
    return false;
}

void release_attached_data(void) {
    munmap((void*)attached_data.mapping, (size_t)attached_data.file_size);
    close(attached_data.descriptor);
    ZSTD_freeDCtx(payload_reader.decoder);
    free(payload_reader.window.dst);
    payload_reader.decoder = nullptr;
    payload_reader.window.dst = nullptr;
}
