// SHA-256 (FIPS 180-4), streaming. The identity of a cached application is
// the first 128 bits of it over the entry stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torvel::pack {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t n);
    std::array<unsigned char, 32> finish();

private:
    void block(const unsigned char* p);

    uint32_t h_[8];
    unsigned char buffer_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

// The first `bytes` bytes of `digest` as lowercase hex.
std::string hex_prefix(const std::array<unsigned char, 32>& digest, size_t bytes);

// A cached application's identity: the start of the entry stream's digest
// in hex, as many digits as the layout gives. Packing and verify both take it
// from here, so that they cannot derive it differently.
std::string identity_hex(Sha256& entry_stream_hash);

}  // namespace torvel::pack
