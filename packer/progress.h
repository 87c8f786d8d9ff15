// The one-line progress display of `pack`, drawn on stderr only when stderr
// is a terminal.
//
// It shows what the compressor has actually consumed and produced, not what
// was handed to it: zstd's workers take whole jobs of input (32 MiB at level
// 19) long before they compress them. A second thread redraws it a few times a
// second, so the clock, the speed and the time left move on even while one
// call into the compressor blocks for seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace torvel::pack {

// The compressor's own counters (ZSTD_getFrameProgression).
struct Progression {
    uint64_t consumed = 0;  // input bytes compressed so far
    uint64_t produced = 0;  // compressed bytes made from them
};

// "59.4% 66.8 MiB of 112.6 MiB -> 20.1 MiB (30.1%), 4.2 MiB/s, 0:11 left".
// The speed is what was consumed over `seconds`; the time left is rounded up,
// so it reads 0:00 only once everything is consumed, and "?" before anything
// is.
std::string progress_line(uint64_t total, Progression p, double seconds);

// The drawing logic, with the clock and the output passed in. Thread-safe:
// the compressing thread records, a timer thread ticks.
class ProgressLine {
public:
    using Clock = std::function<double()>;                 // seconds from any fixed point
    using Sink = std::function<void(std::string_view)>;   // bytes for the terminal
    static constexpr double REDRAW_INTERVAL = 0.25;

    ProgressLine(uint64_t total, Clock clock, Sink sink);
    void record(Progression p);
    // Draws the line when an interval has passed since the last draw (and
    // since the start, so that short packs draw nothing).
    void tick();
    // Writes a line of text (ending in '\n') in place of the progress line;
    // the next tick draws it again below.
    void print(std::string_view text);
    // Erases the line if drawn.
    void clear();
    double elapsed() const;

private:
    void erase_locked();

    const uint64_t total_;
    const Clock clock_;
    const Sink sink_;
    const double start_;
    mutable std::mutex mutex_;
    Progression latest_;
    double last_draw_;
    bool drawn_ = false;
};

// ProgressLine on stderr with a timer thread, or, when disabled, only the
// pass-through of printed lines.
class Progress {
public:
    Progress(bool enabled, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void record(Progression p) { line_.record(p); }
    void print(std::string_view text);
    // Stops the timer and clears the line.
    void finish();
    double elapsed_seconds() const { return line_.elapsed(); }

private:
    bool enabled_;
    ProgressLine line_;
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::thread timer_;
};

// "1.5 MiB" style sizes for human-facing lines.
std::string human_bytes(uint64_t n);

}  // namespace torvel::pack
