// The attached data reader over crafted frames, in-process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "common/layout.h"
#include "launcher/reader.h"
#include "packer/attached.h"
#include "tests/support/frames.h"
#include "tests/support/temp_dir.h"

namespace torvel::test {
namespace {

// The reader over `file` as if it were the launcher's mapped executable.
class Reader : public ::testing::Test {
protected:
    // The decoding thread does not survive a fork: a death test runs the
    // whole test again in a fresh process.
    Reader() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void load(const std::string& frame) { load_attached_data(pack::attach("STUB", frame)); }
    // `file` ends with the attached data: header, frame and trailer.
    void load_attached_data(const std::string& file) {
        file_ = file;
        attached_data = {};
        payload_reader = {};
        attached_data.mapping = reinterpret_cast<const unsigned char*>(file_.data());
        attached_data.file_size = static_cast<off_t>(file_.size());
        locate_attached_data();
        check_attached_header();
        create_payload_reader(decode_ahead_ ? DecodeThread::always : DecodeThread::never);
    }
    void TearDown() override { release_payload_reader(); }
    std::string read(size_t n) {
        std::string out(n, '\0');
        read_payload_bytes(out.data(), n);
        return out;
    }
    std::string file_;
    bool decode_ahead_ = true;
};

struct SpanCase {
    const char* name;
    size_t content_size;
    size_t block_size;
    size_t piece;
    Checksum checksum = Checksum::good;
};

class ReaderSpans : public Reader, public ::testing::WithParamInterface<SpanCase> {};

// Reads that span decodes hand out the stream in order, whatever the block
// layout and piece size. Blocks of 100000 bytes make decodes end in the middle
// of a block, with output left inside the decoder.
TEST_P(ReaderSpans, HandOutTheStreamInOrder) {
    const auto& c = GetParam();
    std::string content = noise(c.content_size, 7);
    // The same reads with the decoding thread and with decodes made by the
    // reads themselves.
    for (bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "decoding thread" : "decoding in the reads");
        decode_ahead_ = ahead;
        load(raw_frame(content, {.checksum = c.checksum, .block_size = c.block_size}));
        std::string got;
        while (got.size() < content.size()) got += read(std::min(c.piece, content.size() - got.size()));
        EXPECT_EQ(got, content);
        release_payload_reader();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderSpans,
    ::testing::Values(SpanCase{"one_block_bytewise", 1000, 131072, 1},
                      SpanCase{"two_decodes_odd_pieces", 200000, 131072, 7},
                      SpanCase{"exactly_one_buffer", 131072, 131072, 32768},
                      SpanCase{"two_full_buffers", 262144, 131072, 32768},
                      SpanCase{"output_held_in_decoder", 200000, 100000, 32768},
                      SpanCase{"output_held_large_pieces", 300000, 100000, 131072 + 5},
                      SpanCase{"output_held_no_checksum", 200000, 100000, 32768, Checksum::none},
                      SpanCase{"output_held_no_checksum_bytes", 200000, 100000, 1, Checksum::none},
                      SpanCase{"small_blocks_one_read", 100000, 1000, 100000},
                      // More chunks than the ring holds: the thread waits for
                      // the reads to give chunks back.
                      SpanCase{"ring_wraps", 3000000, 131072, 32768}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Walks the entry stream record by record up to its end marker, as the
// extraction does, writing nothing.
void walk_to_end_marker() {
    char name[layout::NAME_CAPACITY];
    for (;;) {
        if (!read_payload_string(name, sizeof name)) exit(3);
        if (name[0] == '\0') return;
        unsigned char flags;
        read_payload_byte(&flags);
        if (flags & layout::FLAG_LINK) {
            if (!read_payload_string(name, sizeof name)) exit(3);
            continue;
        }
        unsigned char field[layout::SIZE_FIELD];
        read_payload_bytes(field, sizeof field);
        const unsigned char* piece;
        for (uint64_t left = layout::read_u64le(field); left > 0;) left -= read_payload_span(&piece, left);
    }
}

// A fuzzer's finding: an entry stream that reaches its end marker inside a
// frame whose last block is cut. A read ends exactly as a decode that filled
// the buffer is used up with all input consumed; the next read must still
// take the output the decoder holds rather than refuse the stream.
TEST_F(Reader, OutputHeldAcrossReadsIsNotRefused) {
    std::string file = "STUB" + pack::read_file(std::filesystem::path(TORVEL_TEST_DATA) / "attached-cut-frame.bin");
    ASSERT_GT(file.size(), 4u + layout::HEADER_SIZE + layout::TRAILER_SIZE);
    for (bool ahead : {true, false}) {
        decode_ahead_ = ahead;
        EXPECT_EXIT((load_attached_data(file), walk_to_end_marker(), release_payload_reader(), exit(0)),
                    ::testing::ExitedWithCode(0), "")
            << (ahead ? "decoding thread" : "decoding in the reads");
    }
}

// A block that cannot be decoded in the middle of the frame. The decoding
// thread meets it long before the reads get there; the reads still hand out
// every byte before it that decoding in the reads gives, and the read that
// wants more fails. Blocks of 100000 bytes, the fourth one broken: the third
// decode of a 131072-byte chunk stops at it, so the bytes handed out are the
// first two chunks, 262144.
TEST_F(Reader, ADecodeErrorAheadIsReportedWhereTheReadsReachIt) {
    std::string content = noise(600000, 11);
    std::string frame = raw_frame(content, {.block_size = 100000});
    break_block(frame, 3, 100000);
    for (bool ahead : {true, false}) {
        SCOPED_TRACE(ahead ? "decoding thread" : "decoding in the reads");
        decode_ahead_ = ahead;
        auto read_up_to = [&](size_t n) {
            load(frame);
            bool same = read(n) == content.substr(0, n);
            release_payload_reader();
            exit(same ? 0 : 3);
        };
        EXPECT_EXIT(read_up_to(262144), ::testing::ExitedWithCode(0), "");
        EXPECT_EXIT(read_up_to(262145), ::testing::ExitedWithCode(2), "");
    }
}

TEST_F(Reader, StringOfTheEndMarkerTakesOneByte) {
    load(raw_frame(std::string("\0AB", 3)));
    char name[layout::NAME_CAPACITY];
    ASSERT_TRUE(read_payload_string(name, sizeof name));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(read(2), "AB");
}

TEST_F(Reader, StringWithoutTerminatorStopsAtCapacity) {
    load(raw_frame(std::string(20, 'x') + '\0'));
    char buffer[12];
    memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(read_payload_string(buffer, 8));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, 'x') + "####");
}

TEST_F(Reader, AStreamThatEndsInsideAReadFails) {
    load(raw_frame("0123456789"));
    // 4 + 7 bytes of a 10-byte stream.
    EXPECT_EQ(read(4), "0123");
    EXPECT_EXIT(read(7), ::testing::ExitedWithCode(2), "");
}

TEST_F(Reader, ACorruptFrameFails) {
    load(raw_frame("0123456789", {.checksum = Checksum::bad}));
    EXPECT_EXIT(read(10), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace torvel::test
