/*
 * Draws the one-line progress display. progress_line formats one snapshot, ProgressLine guards the
 * latest counters and the draw state with one mutex, and Progress connects ProgressLine to stderr
 * with a timer thread. The compressing thread calls record and print, while the timer thread wakes
 * every TICK and calls tick, which draws only once REDRAW_INTERVAL has passed. finish stops and
 * joins the timer before clearing the line, so the timer cannot draw after the clear.
 */
#include "packer/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace torvel::pack {

namespace {

// Ticks come twice per redraw interval, so draws land 0.25-0.375 s apart.
constexpr auto TICK = std::chrono::milliseconds(125);
// A carriage return and then erase-to-end-of-line, so that each draw overwrites the previous one
// in place.
constexpr std::string_view ERASE = "\r\033[K";

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Minutes and seconds, with hours added only from one hour up: 59 gives 0:59 and 3725 gives
// 1:02:05.
std::string duration(uint64_t secs) {
    if (secs >= 3600) return fmt::format("{}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
    return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

}  // namespace

std::string human_bytes(uint64_t n) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    // Divides by 1024 at most four times, so every size of 1024 TiB or more stays in TiB. Byte
    // counts print as integers, and 1536 gives 1.5 KiB.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

std::string progress_line(uint64_t total, Progression p, double seconds) {
    // Clamping to total keeps a counter that runs past the expected size from showing more than
    // 100%.
    const uint64_t done = std::min(p.consumed, total);
    const double speed = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string left = "?";
    if (done == total) {
        left = duration(0);
    } else if (speed > 0) {
        left = duration(static_cast<uint64_t>(std::ceil(static_cast<double>(total - done) / speed)));
    }
    // Output as a percentage of the input consumed so far, or 0 before anything is consumed. A
    // total of 0 counts as complete.
    const double ratio = done ? 100.0 * static_cast<double>(p.produced) / static_cast<double>(done) : 0;
    const double pct = total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100;
    // Never round up to 100.0% before the end.
    const double shown = done < total ? std::min(pct, 99.9) : pct;
    return fmt::format("{:5.1f}% {} of {} -> {} ({:.1f}%), {}/s, {} left", shown, human_bytes(done),
                       human_bytes(total), human_bytes(p.produced), ratio,
                       human_bytes(static_cast<uint64_t>(speed)), left);
}

ProgressLine::ProgressLine(uint64_t total, Clock clock, Sink sink)
    : total_(total), clock_(std::move(clock)), sink_(std::move(sink)), start_(clock_()), last_draw_(start_) {}

void ProgressLine::record(Progression p) {
    std::lock_guard lock(mutex_);
    latest_ = p;
}

void ProgressLine::tick() {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    // last_draw_ starts at start_, so the first draw waits a full interval.
    if (now - last_draw_ < REDRAW_INTERVAL) return;
    last_draw_ = now;
    drawn_ = true;
    sink_(fmt::format("{}{}", ERASE, progress_line(total_, latest_, now - start_)));
}

// The caller holds mutex_. An erase is sent only when a line is actually on screen.
void ProgressLine::erase_locked() {
    if (drawn_) sink_(ERASE);
    drawn_ = false;
}

void ProgressLine::print(std::string_view text) {
    std::lock_guard lock(mutex_);
    erase_locked();
    sink_(text);
}

void ProgressLine::clear() {
    std::lock_guard lock(mutex_);
    erase_locked();
}

double ProgressLine::elapsed() const { return clock_() - start_; }

Progress::Progress(bool enabled, uint64_t total)
    : enabled_(enabled), line_(total, steady_seconds, [](std::string_view s) {
          std::fwrite(s.data(), 1, s.size(), stderr);
          std::fflush(stderr);
      }) {
    // When disabled there is no timer, so tick never runs and print only passes text through.
    if (!enabled_) return;
    timer_ = std::thread([this] {
        std::unique_lock lock(stop_mutex_);
        while (!stop_cv_.wait_for(lock, TICK, [this] { return stop_; })) line_.tick();
    });
}

Progress::~Progress() { finish(); }

void Progress::print(std::string_view text) { line_.print(text); }

void Progress::finish() {
    // joinable is false when disabled or after an earlier finish, so the destructor's call then
    // only clears the line.
    if (timer_.joinable()) {
        {
            std::lock_guard lock(stop_mutex_);
            // stop_ is set under stop_mutex_, so the timer cannot test the predicate and then miss
            // the notification.
            stop_ = true;
        }
        stop_cv_.notify_one();
        timer_.join();
    }
    line_.clear();
}

}  // namespace torvel::pack
