#include "launcher/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

// The decoding thread fills the ring of chunks ahead of the reads; the
// reading (main) thread takes them in order and gives each back when it has
// used it up. Counters only grow: chunk `filled % DECODE_SLOTS` is the next
// one to fill, chunk `freed % DECODE_SLOTS` the one in hand or next to take.
static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t chunk_filled = PTHREAD_COND_INITIALIZER;
    pthread_cond_t chunk_freed = PTHREAD_COND_INITIALIZER;
    size_t length[DECODE_SLOTS];
    unsigned filled;   // chunks published by the decoder
    unsigned freed;    // chunks given back by the reader
    bool holding;      // the reader holds chunk freed % DECODE_SLOTS
    bool finished;     // the decoder made its last decode: the stream's end, or an error
    bool stop;         // the reader no longer wants anything
    bool running;
    pthread_t thread;
} ring;

static unsigned char* chunk_at(unsigned index) {
    return payload_reader.chunks + (size_t)(index % DECODE_SLOTS) * layout::DECODE_CHUNK;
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

// One decode into a whole chunk. False when the stream can give no more: all
// input consumed and the last decode left the decoder empty, or an error.
// Both threads call it the same way, so the chunks are the same.
static bool decode_chunk(unsigned char* chunk, size_t* produced) {
    PayloadReader& r = payload_reader;
    if (r.input.pos >= r.input.size && !r.may_hold_output) return false;
    ZSTD_outBuffer out = {chunk, layout::DECODE_CHUNK, 0};
    size_t result = ZSTD_decompressStream(r.decoder, &out, &r.input);
    if (ZSTD_isError(result)) return false;
    r.may_hold_output = out.pos == layout::DECODE_CHUNK;
    *produced = out.pos;
    release_consumed_input();
    return true;
}

static void* decode_ahead(void*) {
    for (;;) {
        pthread_mutex_lock(&ring.lock);
        while (ring.filled - ring.freed == DECODE_SLOTS && !ring.stop)
            pthread_cond_wait(&ring.chunk_freed, &ring.lock);
        bool stop = ring.stop;
        unsigned index = ring.filled;
        pthread_mutex_unlock(&ring.lock);
        if (stop) return nullptr;

        size_t produced = 0;
        bool more = decode_chunk(chunk_at(index), &produced);
        if (more && produced == 0) continue;  // e.g. only the frame header: decode again

        pthread_mutex_lock(&ring.lock);
        if (more) {
            ring.length[index % DECODE_SLOTS] = produced;
            ++ring.filled;
        } else {
            ring.finished = true;
        }
        pthread_cond_signal(&ring.chunk_filled);
        pthread_mutex_unlock(&ring.lock);
        if (!more) return nullptr;
    }
}

// Every signal stays with the main thread, which holds the handler and the
// safe points: the decoding thread starts with all of them blocked.
static bool start_decoding_thread(void) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256u << 10);
    bool started = pthread_create(&ring.thread, &attributes, decode_ahead, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void create_payload_reader(DecodeThread thread) {
    unsigned char* chunks = (unsigned char*)malloc(DECODE_SLOTS * layout::DECODE_CHUNK);
    if (!chunks) fatal_message("Error, couldn't allocate memory.");
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (!decoder) fatal_message("Error, couldn't allocate memory.");

    payload_reader.decoder = decoder;
    payload_reader.chunks = chunks;
    payload_reader.input.src = attached_data.compressed_start;
    payload_reader.input.size = attached_data.payload_length - layout::HEADER_SIZE;
    payload_reader.input.pos = 0;
    payload_reader.window.dst = chunks;
    payload_reader.window.size = 0;
    payload_reader.window.pos = 0;
    payload_reader.may_hold_output = false;
    payload_reader.input_released = 0;

    ring.filled = ring.freed = 0;
    ring.holding = ring.finished = ring.stop = false;
    // Without a thread the reads decode for themselves, into the first chunk.
    bool wanted = thread == DecodeThread::always ||
                  (thread == DecodeThread::for_large_input && payload_reader.input.size >= DECODE_AHEAD_MIN_INPUT);
    ring.running = wanted && start_decoding_thread();
}

static void stop_decoding_thread(void);

// The stream has no more bytes for a read: a decode error, or the stream
// ended before the wanted bytes. The decoding thread has finished by then
// and is joined, so that nothing of it outlives the message.
[[noreturn]] static void fail_decoding(void) {
    stop_decoding_thread();
    fatal_message(DECODE_FAILED);
}

// Gives the chunk in hand back and puts the next decoded one in the window.
// False when the stream has no more bytes.
static bool next_chunk(void) {
    PayloadReader& r = payload_reader;
    if (!ring.running) {
        size_t produced = 0;
        if (!decode_chunk(r.chunks, &produced)) return false;
        r.window.dst = r.chunks;
        r.window.size = produced;
        r.window.pos = 0;
        return true;
    }
    pthread_mutex_lock(&ring.lock);
    if (ring.holding) {
        ++ring.freed;
        ring.holding = false;
        pthread_cond_signal(&ring.chunk_freed);
    }
    while (ring.filled == ring.freed && !ring.finished) pthread_cond_wait(&ring.chunk_filled, &ring.lock);
    bool available = ring.filled != ring.freed;
    unsigned index = ring.freed;
    size_t length = ring.length[index % DECODE_SLOTS];
    ring.holding = available;
    pthread_mutex_unlock(&ring.lock);
    if (!available) return false;
    r.window.dst = chunk_at(index);
    r.window.size = length;
    r.window.pos = 0;
    return true;
}

size_t read_payload_span(const unsigned char** data, uint64_t n) {
    PayloadReader& r = payload_reader;
    for (;;) {
        size_t available = r.window.size - r.window.pos;
        if (available > 0) {
            size_t k = available < n ? available : (size_t)n;
            *data = (const unsigned char*)r.window.dst + r.window.pos;
            r.window.pos += k;
            return k;
        }
        if (!next_chunk()) fail_decoding();
    }
}

void read_payload_bytes(void* destination, uint64_t n) {
    unsigned char* out = (unsigned char*)destination;
    while (n > 0) {
        const unsigned char* piece;
        size_t k = read_payload_span(&piece, n);
        memcpy(out, piece, k);
        out += k;
        n -= k;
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

// The thread finishes the decode it is in (one chunk at most) and ends.
static void stop_decoding_thread(void) {
    if (ring.running) {
        pthread_mutex_lock(&ring.lock);
        ring.stop = true;
        pthread_cond_signal(&ring.chunk_freed);
        pthread_mutex_unlock(&ring.lock);
        pthread_join(ring.thread, nullptr);
        ring.running = false;
    }
}

void release_payload_reader(void) {
    stop_decoding_thread();
    ZSTD_freeDCtx(payload_reader.decoder);
    free(payload_reader.chunks);
    payload_reader.decoder = nullptr;
    payload_reader.chunks = nullptr;
    payload_reader.window = {};
}

void release_attached_data(void) {
    release_payload_reader();  // first: the decoding thread reads the mapping
    munmap((void*)attached_data.mapping, (size_t)attached_data.file_size);
    close(attached_data.descriptor);
}
