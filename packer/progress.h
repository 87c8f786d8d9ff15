// The one-line progress display of `pack`, drawn on stderr only when stderr
// is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace torvel::pack {

class Progress {
public:
    Progress(bool enabled, uint64_t total);
    // Redraws at most a few times a second, so calling it per chunk is cheap.
    void update(uint64_t read, uint64_t written);
    // Clears the line.
    void finish();
    double elapsed_seconds() const;

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool drawn_ = false;
    uint64_t total_;
    Clock::time_point start_;
    Clock::time_point last_;
};

// "1.5 MiB" style sizes for human-facing lines.
std::string human_bytes(uint64_t n);

}  // namespace torvel::pack
