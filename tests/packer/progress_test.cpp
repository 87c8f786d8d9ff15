// The progress line of pack, driven by a fake clock and a made-up
// progression of the compressor.
#include <gtest/gtest.h>

#include "packer/progress.h"

namespace torvel::pack {
namespace {

constexpr uint64_t MiB = 1 << 20;

struct LineCase {
    const char* name;
    uint64_t total, consumed, produced;
    double seconds;
    std::string line;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

const LineCase kLines[] = {
    {"nothing_consumed_yet", 100 * MiB, 0, 0, 2.0, "  0.0% 0 B of 100.0 MiB -> 0 B (0.0%), 0 B/s, ? left"},
    {"at_the_start_of_the_clock", 100 * MiB, 0, 0, 0.0, "  0.0% 0 B of 100.0 MiB -> 0 B (0.0%), 0 B/s, ? left"},
    {"a_quarter", 100 * MiB, 25 * MiB, 5 * MiB, 10.0,
     " 25.0% 25.0 MiB of 100.0 MiB -> 5.0 MiB (20.0%), 2.5 MiB/s, 0:30 left"},
    // Half done in a third of a second: the rest takes as long, which must
    // not read as 0:00.
    {"half_done_quickly", 100 * MiB, 50 * MiB, 10 * MiB, 0.3,
     " 50.0% 50.0 MiB of 100.0 MiB -> 10.0 MiB (20.0%), 166.7 MiB/s, 0:01 left"},
    {"almost_done_is_not_100", 1000 * MiB, 1000 * MiB - 1, 10 * MiB, 10.0,
     " 99.9% 1000.0 MiB of 1000.0 MiB -> 10.0 MiB (1.0%), 100.0 MiB/s, 0:01 left"},
    {"done", 8 * MiB, 8 * MiB, 2 * MiB, 4.0, "100.0% 8.0 MiB of 8.0 MiB -> 2.0 MiB (25.0%), 2.0 MiB/s, 0:00 left"},
    {"hours_left", 10240 * MiB, 10 * MiB, 2 * MiB, 10.0,
     "  0.1% 10.0 MiB of 10.0 GiB -> 2.0 MiB (20.0%), 1.0 MiB/s, 2:50:30 left"},
    {"empty_input", 0, 0, 0, 1.0, "100.0% 0 B of 0 B -> 0 B (0.0%), 0 B/s, 0:00 left"},
};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, ShowsWhatTheCompressorDid) {
    const LineCase& c = GetParam();
    EXPECT_EQ(progress_line(c.total, {c.consumed, c.produced}, c.seconds), c.line);
}

INSTANTIATE_TEST_SUITE_P(Cases, Line, testing::ValuesIn(kLines),
                         [](const auto& p) { return std::string(p.param.name); });

// A fake terminal: the clock is set by hand, the output collected.
struct Screen {
    double now = 100.0;
    std::vector<std::string> writes;
    ProgressLine line{64 * MiB, [this] { return now; }, [this](std::string_view s) { writes.emplace_back(s); }};

    std::string last() const { return writes.empty() ? "" : writes.back(); }
};

TEST(ProgressLine, NothingDrawnForAShortPack) {
    Screen s;
    s.line.record({64 * MiB, 16 * MiB});
    s.now += 0.2;
    s.line.tick();
    s.line.clear();
    EXPECT_TRUE(s.writes.empty());
}

TEST(ProgressLine, RedrawsOnTheTimerWhileTheCompressorIsStuck) {
    Screen s;
    s.line.record({16 * MiB, 4 * MiB});
    s.now += 1.0;
    s.line.tick();
    EXPECT_EQ(s.last(), "\r\033[K 25.0% 16.0 MiB of 64.0 MiB -> 4.0 MiB (25.0%), 16.0 MiB/s, 0:03 left");

    // One long call: no new counters for 3 s, but every tick shows the speed
    // falling and the time left growing.
    s.now += 0.1;
    s.line.tick();  // within the interval: nothing
    EXPECT_EQ(s.writes.size(), 1u);
    s.now += 2.9;
    s.line.tick();
    EXPECT_EQ(s.last(), "\r\033[K 25.0% 16.0 MiB of 64.0 MiB -> 4.0 MiB (25.0%), 4.0 MiB/s, 0:12 left");

    s.line.record({64 * MiB, 16 * MiB});
    s.now += 0.25;
    s.line.tick();
    EXPECT_EQ(s.last(), "\r\033[K100.0% 64.0 MiB of 64.0 MiB -> 16.0 MiB (25.0%), 15.1 MiB/s, 0:00 left");
    s.line.clear();
    EXPECT_EQ(s.last(), "\r\033[K");
}

// Whatever was handed to the compressor, only what it consumed counts: the
// line a worker-held 60 % would have shown is never drawn.
TEST(ProgressLine, BufferedInputIsNotProgress) {
    Screen s;
    s.line.record({0, 0});  // 40 MiB buffered by the workers, none compressed
    s.now += 5.0;
    s.line.tick();
    EXPECT_EQ(s.last(), "\r\033[K  0.0% 0 B of 64.0 MiB -> 0 B (0.0%), 0 B/s, ? left");
}

TEST(ProgressLine, PrintedLinesReplaceTheLineWhichComesBackOnTheNextTick) {
    Screen s;
    s.line.print("file 3  a\n");  // nothing drawn yet: no erase
    EXPECT_EQ(s.writes, std::vector<std::string>{"file 3  a\n"});
    s.now += 0.5;
    s.line.tick();
    s.line.print("file 4  b\n");
    ASSERT_EQ(s.writes.size(), 4u);
    EXPECT_EQ(s.writes[2], "\r\033[K");
    EXPECT_EQ(s.writes[3], "file 4  b\n");
    s.line.clear();  // already erased
    EXPECT_EQ(s.writes.size(), 4u);
    s.now += 0.5;
    s.line.tick();
    EXPECT_EQ(s.writes.size(), 5u);
}

}  // namespace
}  // namespace torvel::pack
