// Hand-made zstd frames of raw blocks: every header field chosen by the test,
// so that the launcher's decoder can be shown frames that a compressor would
// never produce (large windows, dictionary ids, wrong checksums).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torvel::test {

enum class Checksum { none, good, bad };

struct FrameOptions {
    uint8_t window_descriptor = 0x58;  // 2^21 bytes
    uint32_t dictionary_id = 0;        // written (4 bytes) when non-zero
    Checksum checksum = Checksum::good;
    size_t block_size = 128 * 1024;    // raw blocks of at most this size
};

std::string raw_frame(std::string_view content, const FrameOptions& options = {});

// Breaks block `index` of a raw_frame made with `block_size` (no dictionary
// id): its type becomes 3, reserved, which a decoder must refuse.
void break_block(std::string& frame, size_t index, size_t block_size);

}  // namespace torvel::test
