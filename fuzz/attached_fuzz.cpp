// Target 1: the input is the whole attached data (header, frame, trailer)
// with no program image before it, as the launcher's mapping. Most inputs
// stop at the trailer or the header; the seeds carry valid frames so that
// mutations reach the decoder and the record parser too.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz/sandbox.h"

// Decoded output beyond this is skipped: zstd's RLE blocks turn a few bytes
// into 128 KiB each, which makes runs slow without reaching new code.
static constexpr size_t DECODED_LIMIT = 8u << 20;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader gives back consumed pages of its mapping every MiB; here
    // the mapping is libFuzzer's heap copy, so larger inputs are not run
    // (run.sh keeps -max_len far below anyway).
    if (size >= (1u << 20)) return -1;
    std::string decoded;
    if (!fuzz::decode_like_launcher(data, size, DECODED_LIMIT, decoded)) return -1;
    auto scan = fuzz::scan_stream((const unsigned char*)decoded.data(), decoded.size());
    if (!scan.inside) return -1;
    fuzz::run_launcher(data, size, scan.complete);
    return 0;
}
