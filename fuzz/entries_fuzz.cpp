// Target 2: the input is the entry stream itself. The harness wraps it in a
// valid frame (level 1, with checksum) behind the header and before the
// trailer, so every input reaches the record parser and extraction.
#include <stddef.h>
#include <stdint.h>
#include <zstd.h>

#include <string>

#include "fuzz/sandbox.h"
#include "common/layout.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return -1;
    auto scan = fuzz::scan_stream(data, size);
    if (!scan.inside) return -1;

    static ZSTD_CCtx* compressor = [] {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
        return c;
    }();
    static std::string attached;
    attached.assign((const char*)layout::HEADER, layout::HEADER_SIZE);
    attached.resize(layout::HEADER_SIZE + ZSTD_compressBound(size));
    size_t frame = ZSTD_compress2(compressor, attached.data() + layout::HEADER_SIZE,
                                  attached.size() - layout::HEADER_SIZE, data, size);
    if (ZSTD_isError(frame)) __builtin_trap();
    attached.resize(layout::HEADER_SIZE + frame + layout::TRAILER_SIZE);
    layout::write_u64le((unsigned char*)attached.data() + layout::HEADER_SIZE + frame,
                        layout::HEADER_SIZE + frame);

    fuzz::run_launcher((const unsigned char*)attached.data(), attached.size(), scan.complete);
    return 0;
}
