// Owners for the OS and zstd resources the tool holds.
#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace torvel::pack {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports the error of close, which is where a full disk may
    // first show up on some file systems.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_ = -1;
};

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtxPtr = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// Whole-buffer I/O that retries short transfers and EINTR. Return false with
// errno set on failure; read_full reports in `got` how much arrived before EOF.
inline bool write_full(int fd, const void* data, size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Repeats `transfer(buffer, count, done)` until n bytes have arrived or it
// returns 0 (end of file).
template <class Transfer>
bool transfer_full(void* data, size_t n, size_t& got, Transfer transfer) {
    auto p = static_cast<unsigned char*>(data);
    got = 0;
    while (got < n) {
        ssize_t r = transfer(p + got, n - got, got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

inline bool read_full(int fd, void* data, size_t n, size_t& got) {
    return transfer_full(data, n, got, [fd](void* p, size_t k, size_t) { return ::read(fd, p, k); });
}

inline bool pread_full(int fd, void* data, size_t n, uint64_t offset, size_t& got) {
    return transfer_full(data, n, got, [fd, offset](void* p, size_t k, size_t done) {
        return ::pread(fd, p, k, static_cast<off_t>(offset + done));
    });
}

}  // namespace torvel::pack
