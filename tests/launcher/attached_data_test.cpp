// Attached data that the launcher must reject, each with its exact message,
// the stream it goes to and the exit status; and the frames it must accept.
#include <gtest/gtest.h>

#include "common/layout.h"
#include "tests/support/frames.h"
#include "tests/support/harness.h"

namespace torvel::test {
namespace {

const std::string HEADER_MISSING = "Error, couldn't find attached data header.\n";
const std::string DECODE_FAILED = "Error, couldn't decode attached data.\n";
const std::string HEADER(reinterpret_cast<const char*>(layout::HEADER), layout::HEADER_SIZE);

std::string valid_stream() { return pack::encode_entry_stream(probe_then()); }

struct BadCase {
    const char* name;
    std::function<std::string()> file;  // the whole executable
    std::string out;                    // expected standard output
};

std::string with_frame(const std::string& frame) { return pack::attach(launcher_stub(), frame); }

// An entry stream whose frame is over a megabyte, so that the launcher
// decodes it on its second thread while the main thread writes a large file.
std::string large_stream() { return pack::encode_entry_stream(probe_then({{"big", 0, "", noise(4u << 20, 5)}})); }

// That stream in raw blocks of 100000 bytes, with block `index` made
// undecodable (block type 3 is reserved).
std::string large_frame_broken_at(size_t index) {
    std::string frame = raw_frame(large_stream(), {.block_size = 100000});
    break_block(frame, index, 100000);
    return frame;
}

std::vector<BadCase> bad_cases() {
    return {
        // The decoding thread meets the error while the big file is being
        // written: the message, status and cleanup are those of any decode
        // error.
        {"large_broken_block_inside_a_file", [] { return with_frame(large_frame_broken_at(30)); }, DECODE_FAILED},
        {"large_checksum_mismatch", [] { return with_frame(raw_frame(large_stream(), {.checksum = Checksum::bad})); },
         DECODE_FAILED},
        {"header_O_F_I", [] { return pack::attach_raw(launcher_stub(), "OFI" + pack::compress_frame(valid_stream()), 3 + pack::compress_frame(valid_stream()).size()); },
         HEADER_MISSING},
        {"length_0", [] { return pack::attach_raw(launcher_stub(), "", 0); }, HEADER_MISSING},
        {"length_1", [] { return pack::attach_raw(launcher_stub(), "", 1); }, HEADER_MISSING},
        {"length_2", [] { return pack::attach_raw(launcher_stub(), "", 2); }, HEADER_MISSING},
        {"length_3", [] { return pack::attach_raw(launcher_stub(), HEADER, 3); }, DECODE_FAILED},
        {"length_past_start", [] { std::string s = launcher_stub(); return pack::attach_raw(s, HEADER, s.size() + 4); },
         HEADER_MISSING},
        {"length_huge", [] { return pack::attach_raw(launcher_stub(), HEADER, ~0ull); }, HEADER_MISSING},
        {"bare_stub", [] { return launcher_stub(); }, HEADER_MISSING},
        {"not_zstd", [] { return with_frame("this is not a zstd frame at all"); }, DECODE_FAILED},
        {"checksum_mismatch", [] { return with_frame(raw_frame(valid_stream(), {.checksum = Checksum::bad})); },
         DECODE_FAILED},
        {"dictionary_id", [] { return with_frame(raw_frame(valid_stream(), {.dictionary_id = 7})); }, DECODE_FAILED},
        {"window_0x89", [] { return with_frame(raw_frame(valid_stream(), {.window_descriptor = 0x89})); },
         DECODE_FAILED},
        {"frame_cut_short", [] { std::string f = pack::compress_frame(valid_stream()); return with_frame(f.substr(0, f.size() / 2)); },
         DECODE_FAILED},
        {"ends_inside_record", [] { std::string s = valid_stream(); return with_frame(pack::compress_frame(s.substr(0, s.size() - 100))); },
         DECODE_FAILED},
        {"no_end_marker", [] { return with_frame(pack::compress_frame(pack::encode_entry_stream(probe_then(), false))); },
         DECODE_FAILED},
        {"size_past_data",
         [] {
             std::string s = pack::encode_entry_stream(probe_then({{"f", 0, "", "abc"}}), false);
             s[s.size() - 3 - 8] = 4;  // "f" claims 4 bytes, 3 remain
             return with_frame(pack::compress_frame(s));
         },
         DECODE_FAILED},
    };
}

class BadAttachedData : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadAttachedData, IsRejected) {
    TempDir dir;
    auto exe = dir / "app.bin";
    pack::write_executable(exe, GetParam().file());
    auto r = run(exe);
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.left.empty()) << "a directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(Table, BadAttachedData, ::testing::ValuesIn(bad_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct GoodFrame {
    const char* name;
    FrameOptions options;
};

class AcceptedFrame : public ::testing::TestWithParam<GoodFrame> {};

// The largest window the decoder accepts, no checksum, and small blocks all
// decode into a runnable probe.
TEST_P(AcceptedFrame, Runs) {
    TempDir dir;
    auto exe = dir / "app.bin";
    pack::write_executable(exe, with_frame(raw_frame(valid_stream(), GetParam().options)));
    auto r = run(exe, {.args = {"x"}});
    EXPECT_EQ(r.code(), 0) << r.out << r.err;
    EXPECT_EQ(r.value("arg[1]"), "x");
    EXPECT_TRUE(r.left.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedFrame,
                         ::testing::Values(GoodFrame{"window_0x88", {.window_descriptor = 0x88}},
                                           GoodFrame{"no_checksum", {.checksum = Checksum::none}},
                                           GoodFrame{"small_blocks", {.block_size = 1000}},
                                           GoodFrame{"blocks_of_100000", {.block_size = 100000}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace torvel::test
