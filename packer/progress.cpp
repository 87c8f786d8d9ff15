#include "packer/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace torvel::pack {

namespace {
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);
}

std::string human_bytes(uint64_t n) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

Progress::Progress(bool enabled, uint64_t total)
    : enabled_(enabled), total_(total), start_(Clock::now()), last_(start_) {}

double Progress::elapsed_seconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Progress::update(uint64_t read, uint64_t written) {
    if (!enabled_) return;
    auto now = Clock::now();
    // Also wait one interval before the first draw: short packs show none.
    if (now - last_ < REDRAW_INTERVAL) return;
    last_ = now;
    drawn_ = true;
    double secs = std::chrono::duration<double>(now - start_).count();
    double speed = secs > 0 ? static_cast<double>(read) / secs : 0;
    std::string left = "?";
    if (speed > 0 && read > 0) {
        auto rest = static_cast<uint64_t>(static_cast<double>(total_ - std::min(read, total_)) / speed);
        left = fmt::format("{}:{:02}", rest / 60, rest % 60);
    }
    double ratio = read ? 100.0 * static_cast<double>(written) / static_cast<double>(read) : 0;
    double pct = total_ ? 100.0 * static_cast<double>(read) / static_cast<double>(total_) : 100;
    fmt::print(stderr, "\r\033[K{:5.1f}% {} of {} -> {} ({:.1f}%), {}/s, {} left", pct, human_bytes(read),
               human_bytes(total_), human_bytes(written), ratio, human_bytes(static_cast<uint64_t>(speed)), left);
    std::fflush(stderr);
}

void Progress::finish() {
    if (enabled_ && drawn_) {
        fmt::print(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

}  // namespace torvel::pack
