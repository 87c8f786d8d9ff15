// verify and extract on crafted and damaged executables.
#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>

#include "common/layout.h"
#include "packer/attached.h"
#include "tests/packer/support.h"

namespace torvel::packer_test {
namespace {

using pack::MemoryEntry;

// A minimal executable record, placed first, because verify rejects an archive whose first record
// is not executable ("program entry").
const MemoryEntry kEntry{"app", layout::FLAG_EXECUTABLE, "", "#!/bin/sh\n"};

// Encodes the records, compresses them at level 1 and attaches the frame behind the fake stub.
// With end_marker false the stream stops without its terminator.
std::string app_of(std::vector<MemoryEntry> records, bool end_marker = true) {
    return pack::attach(fake_stub(), pack::compress_frame(pack::encode_entry_stream(records, end_marker), 1));
}

// For streams that are cut or extended by hand before compression.
std::string app_of_stream(const std::string& stream) { return pack::attach(fake_stub(), pack::compress_frame(stream, 1)); }

// A plain ZSTD_compress call does not ask for a content checksum, so the frame has none; the
// no_checksum case uses this.
std::string frame_without_checksum(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
    return out;
}

// A frame of one raw block whose header announces a 2^window_log window.
std::string raw_frame(const std::string& data, int window_log) {
    std::string f = "\x28\xB5\x2F\xFD";
    f += '\0';                                            // no checksum, no content size
    // Worked example: window_log 28 gives (28 - 10) << 3 = 144.
    f += static_cast<char>((window_log - 10) << 3);       // window descriptor
    // Low bit set marks the last block and block type bits 0 mean raw; for 20 bytes of data the
    // header value is 20 << 3 | 1 = 161.
    uint32_t block = static_cast<uint32_t>(data.size() << 3) | 1;  // last, raw
    // The three header bytes are written least significant first.
    for (int i = 0; i < 3; ++i) f += static_cast<char>(block >> (8 * i));
    return f + data;
}

// Replaces the last TRAILER_SIZE bytes with an eight-byte little-endian value, so the trailer
// cases can point it below the header, just past the start, or at 2^64 - 1.
std::string with_trailer(std::string app, uint64_t value) {
    app.resize(app.size() - layout::TRAILER_SIZE);
    unsigned char t[8];
    layout::write_u64le(t, value);
    return app + std::string(reinterpret_cast<char*>(t), 8);
}

// make turns the good file into the one under test. mentions is looked for in stdout when status
// is 0 and in stderr otherwise.
struct VerifyCase {
    const char* name;
    std::function<std::string(const std::string& good)> make;
    int status;
    std::string mentions;
    friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }
};

// Exact for attach output, so frame_size / 2 lands in the middle of the compressed data.
size_t frame_size(const std::string& app) {
    return app.size() - fake_stub().size() - layout::HEADER_SIZE - layout::TRAILER_SIZE;
}

const VerifyCase kVerify[] = {
    {"good", [](auto& g) { return g; }, 0, "OK"},
    {"limits_exactly", [](auto&) {
         // 1023 is the longest accepted name and target (1024 fails below), and flag 0xFC carries
         // bits verify ignores.
         return app_of({kEntry, {std::string(1023, 'n'), layout::FLAG_LINK, std::string(1023, 't'), ""},
                        {"f", 0xFC, "", "ignored flag bits"}});
     }, 0, "OK"},
    {"empty_file", [](auto&) { return std::string(); }, 1, "too short"},
    {"truncated_by_one", [](auto& g) { return g.substr(0, g.size() - 1); }, 1, "offset"},
    {"truncated_in_frame", [](auto& g) {
         // Keeps the header and half the frame, then reattaches through attach_raw with the
         // shortened length. The trailer stays consistent, so the cut is found in the frame rather
         // than as a bad offset.
         std::string attached = g.substr(fake_stub().size(), layout::HEADER_SIZE + frame_size(g) / 2);
         return pack::attach_raw(fake_stub(), attached, attached.size());
     }, 1, "frame truncated"},
    {"flipped_byte_in_frame", [](auto& g) {
         std::string d = g;
         // Flipping one bit in the middle of the compressed data has to surface as damage, not as
         // a short or wrong stream.
         d[fake_stub().size() + layout::HEADER_SIZE + frame_size(g) / 2] ^= 0x20;
         return d;
     }, 1, "frame damaged"},
    {"trailer_below_header", [](auto& g) { return with_trailer(g, 2); }, 1, "trailer"},
    {"trailer_past_start", [](auto& g) { return with_trailer(g, g.size() - 7); }, 1, "trailer"},
    {"trailer_wraps_around", [](auto& g) { return with_trailer(g, ~uint64_t{0}); }, 1, "trailer"},
    {"bad_header", [](auto& g) {
         std::string d = g;
         // The first byte after the stub is the start of the header.
         d[fake_stub().size()] = 'X';
         return d;
     }, 1, "header"},
    {"image_not_elf", [](auto& g) { return "MZ" + g.substr(2); }, 1, "ELF"},
    {"name_too_long", [](auto&) { return app_of({kEntry, {std::string(1024, 'n'), 0, "", "x"}}); }, 1,
     "name longer than 1023"},
    {"target_too_long", [](auto&) { return app_of({kEntry, {"l", layout::FLAG_LINK, std::string(1024, 't'), ""}}); },
     1, "link target longer than 1023"},
    {"unsafe_name", [](auto&) { return app_of({kEntry, {"a/../../x", 0, "", "x"}}); }, 1, "outside"},
    {"entry_not_executable", [](auto&) { return app_of({{"app", 0, "", "x"}}); }, 1, "program entry"},
    {"no_records", [](auto&) { return app_of({}); }, 1, "no records"},
    {"no_end_marker", [](auto&) { return app_of({kEntry}, false); }, 1, "end marker"},
    {"content_cut_short", [](auto&) {
         // Without an end marker the stream ends in kEntry's content, so dropping three bytes cuts
         // inside record 0.
         std::string st = pack::encode_entry_stream(std::vector<MemoryEntry>{kEntry}, false);
         return app_of_stream(st.substr(0, st.size() - 3));
     }, 1, "inside record 0"},
    {"data_after_end_marker", [](auto&) {
         // The junk sits inside the compressed stream; in the next case it sits after the frame.
         return app_of_stream(pack::encode_entry_stream(std::vector<MemoryEntry>{kEntry}) + "zz");
     }, 1, "after the end marker"},
    {"bytes_after_frame", [](auto&) {
         std::string frame = pack::compress_frame(pack::encode_entry_stream(std::vector<MemoryEntry>{kEntry}), 1);
         return pack::attach(fake_stub(), frame + "junk");
     }, 1, "after the end of the frame"},
    {"no_checksum", [](auto&) {
         return pack::attach(fake_stub(), frame_without_checksum(pack::encode_entry_stream(std::vector<MemoryEntry>{kEntry})));
     }, 1, "checksum"},
    {"window_too_large", [](auto&) {
         // This frame has no checksum either, so the expected "window" means the window size is
         // reported before the missing checksum.
         return pack::attach(fake_stub(), raw_frame(pack::encode_entry_stream(std::vector<MemoryEntry>{kEntry}), 28));
     }, 1, "window"},
};

class Verify : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, ReportsTheFirstProblem) {
    const VerifyCase& c = GetParam();
    Scratch s;
    // The good file mixes an executable, 5000 bytes of noise and a link, so the mid-frame cases
    // hit real compressed data.
    const std::string good = app_of({kEntry, {"lib/data", 0, "", noise(5000, 3)}, {"lib/l", layout::FLAG_LINK, "data", ""}});
    pack::write_executable(s / "app.bin", c.make(good));
    Outcome r = onefile({"verify", s / "app.bin"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    // Every failure also has to name an offset in stderr.
    if (c.status != 0) {
        EXPECT_NE(r.err.find("offset"), std::string::npos) << r.err;
    }
    EXPECT_EQ(entries_of(s.path()), std::vector<std::string>{"app.bin"});  // verify writes nothing
}

INSTANTIATE_TEST_SUITE_P(Cases, Verify, testing::ValuesIn(kVerify),
                         [](const auto& p) { return std::string(p.param.name); });

// Archives whose names would land outside DIR. `escape` is where a careless
// extractor would have written, relative to the scratch folder.
struct EscapeCase {
    // The records take the scratch path so absolute names and link targets point inside the test's
    // own folder.
    const char* name;
    std::function<std::vector<MemoryEntry>(const fs::path& scratch)> records;
    std::string escape;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

// escape is relative to the scratch folder, not to the extraction target.
const EscapeCase kEscapes[] = {
    {"absolute_name", [](auto& s) { return std::vector<MemoryEntry>{kEntry, {(s / "abs").string(), 0, "", "x"}}; },
     "abs"},
    {"dot_dot", [](auto&) { return std::vector<MemoryEntry>{kEntry, {"../x", 0, "", "x"}}; }, "x"},
    {"dot_dot_inside", [](auto&) { return std::vector<MemoryEntry>{kEntry, {"a/../../y", 0, "", "x"}}; }, "y"},
    {"through_own_link",
     [](auto& s) {
         // The link is created first; writing d/x through it would land in scratch/elsewhere.
         return std::vector<MemoryEntry>{kEntry, {"d", layout::FLAG_LINK, (s / "elsewhere").string(), ""},
                                         {"d/x", 0, "", "x"}};
     },
     "elsewhere/x"},
    {"through_relative_link",
     [](auto&) {
         // Extracted as out/d, the relative target "../elsewhere" resolves to the scratch folder's
         // elsewhere.
         return std::vector<MemoryEntry>{kEntry, {"d", layout::FLAG_LINK, "../elsewhere", ""}, {"d/z", 0, "", "x"}};
     },
     "elsewhere/z"},
};

class ExtractRefuses : public testing::TestWithParam<EscapeCase> {};

TEST_P(ExtractRefuses, NamesOutsideDir) {
    const EscapeCase& c = GetParam();
    Scratch s;
    // The link targets exist, so a write that followed a link would succeed and be caught.
    fs::create_directories(s / "elsewhere");
    pack::write_executable(s / "app.bin", pack::attach(fake_stub(), pack::compress_frame(
                                                                         pack::encode_entry_stream(c.records(s.path())), 1)));
    Outcome r = onefile({"extract", s / "app.bin", s / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("outside"), std::string::npos) << r.err;
    // symlink_status also catches a dangling link left at the escape path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s / c.escape))) << c.escape << " was written";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractRefuses, testing::ValuesIn(kEscapes),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace torvel::packer_test
