#include "tests/support/frames.h"

// The frame checksum is the low 32 bits of XXH64 with seed 0; libzstd carries
// XXH64 under its own prefix.
extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);

namespace torvel::test {

namespace {

void put_le(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

void break_block(std::string& frame, size_t index, size_t block_size) {
    const size_t frame_header = 6, block = 3 + block_size;  // magic, descriptor, window; block header
    frame[frame_header + index * block] |= 0x06;
}

std::string raw_frame(std::string_view content, const FrameOptions& options) {
    std::string out("\x28\xb5\x2f\xfd", 4);
    uint8_t descriptor = 0;  // no content size, not single-segment: a window descriptor follows
    if (options.checksum != Checksum::none) descriptor |= 0x04;
    if (options.dictionary_id != 0) descriptor |= 0x03;
    out += static_cast<char>(descriptor);
    out += static_cast<char>(options.window_descriptor);
    if (options.dictionary_id != 0) put_le(out, options.dictionary_id, 4);

    size_t offset = 0;
    do {
        size_t n = std::min(options.block_size, content.size() - offset);
        bool last = offset + n == content.size();
        put_le(out, (n << 3) | (last ? 1 : 0), 3);  // raw block
        out.append(content.substr(offset, n));
        offset += n;
    } while (offset < content.size());

    if (options.checksum != Checksum::none) {
        uint32_t sum = static_cast<uint32_t>(ZSTD_XXH64(content.data(), content.size(), 0));
        if (options.checksum == Checksum::bad) sum ^= 1;
        put_le(out, sum, 4);
    }
    return out;
}

}  // namespace torvel::test
