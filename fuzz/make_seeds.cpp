// Writes the seed corpora: <dir>/entries holds entry streams, <dir>/attached
// the same trees as attached data (header, frame, trailer), and both get
// damaged variants that stop at each kind of check.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/layout.h"
#include "packer/attached.h"

namespace fs = std::filesystem;
using torvel::pack::MemoryEntry;

// Replaces any earlier file of the same name, so running the tool again refreshes the corpus in
// place.
static void write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    fs::path dir = argv[1];
    // No error_code is passed, so create_directories throws when a directory cannot be made.
    fs::create_directories(dir / "entries");
    fs::create_directories(dir / "attached");

    // Short names keep the trees readable: X marks the program entry as executable, and L makes a
    // record a link whose target is the third field.
    const unsigned char X = layout::FLAG_EXECUTABLE, L = layout::FLAG_LINK;
    std::string program = "#!/bin/sh\necho hi\n";
    // Each tree's first entry is the program entry, because the launcher takes the first record.
    // The others cover nested directories, zero-length files, links to files and to directories,
    // paths through a link, a name given twice, large contents and names with '..' or '.'. In
    // "nested", 0xFC sets only bits 2 to 7, which the launcher ignores, so "a/f" is a plain file.
    std::vector<std::pair<std::string, std::vector<MemoryEntry>>> trees = {
        {"single", {{"run", X, "", program}}},
        {"empty-program", {{"run", X, "", ""}}},
        {"libs", {{"run", X, "", program}, {"lib/a.so", 0, "", std::string(300, 'a')},
                  {"lib/b.so", L, "a.so", ""}, {"share/doc/x/README", 0, "", "read me\n"}}},
        {"nested", {{"bin/app", X, "", program}, {"a/b/c/d/e.txt", 0, "", "e"},
                    {"a/b/empty", 0, "", ""}, {"a/f", 0xFC, "", "ignored flag bits"}}},
        {"link-dir", {{"run", X, "", program}, {"real/x", 0, "", "x"}, {"alias", L, "real", ""},
                      {"alias/y", 0, "", "through the link"}}},
        {"replace", {{"run", X, "", program}, {"v", 0, "", "file"}, {"v", L, "run", ""},
                     {"w", L, "run", ""}, {"w", 0, "", "over a link"}}},
        {"large", {{"run", X, "", program}, {"big", 0, "", std::string(200000, 'z')},
                   {"mixed", 0, "", [] {
                        std::string s;
                        // A varied byte sequence that compresses worse than runs of one letter: i
                        // = 1 gives 7919 % 251 = 138 and i = 2 gives 25, and i * 7919 stays below
                        // 2^31 for every i here.
                        for (int i = 0; i < 70000; ++i) s += (char)(i * 7919 % 251);
                        return s;
                    }()}}},
        {"parent-names", {{"run", X, "", program}, {"../beside", 0, "", "b"},
                          {"d/../e", 0, "", "e"}, {"./f", 0, "", "f"}}},
    };

    // Every tree goes into both corpora under the same name: the raw stream for the entries
    // target, and a level-1 frame attached behind an empty program image for the attached target.
    for (auto& [name, entries] : trees) {
        std::string stream = torvel::pack::encode_entry_stream(entries);
        std::string frame = torvel::pack::compress_frame(stream, 1);
        write(dir / "entries" / name, stream);
        write(dir / "attached" / name, torvel::pack::attach("", frame));
    }

    // Damaged entry streams: each stops at a different check.
    std::string good = torvel::pack::encode_entry_stream(trees[2].second);
    // The same tree as good, but built with false as the second argument and used as
    // no-end-marker, so the stream stops after its last record.
    std::string no_end = torvel::pack::encode_entry_stream(trees[2].second, false);
    // cut-in-size holds "run", its NUL and flag 0x01, then only two of the eight size bytes.
    // huge-size states 2^64 - 1 content bytes. long-name and long-link-target put NAME_CAPACITY +
    // 10 bytes with no NUL where a string is read. empty is a lone end marker.
    std::vector<std::pair<std::string, std::string>> bad = {
        {"no-end-marker", no_end},
        {"cut-in-content", good.substr(0, good.size() / 2)},
        {"cut-in-size", std::string("run\0\x01\x05\x00", 7)},
        {"long-name", std::string(layout::NAME_CAPACITY + 10, 'n')},
        {"long-link-target", "run" + std::string(1, '\0') + std::string(1, (char)L) +
                                 std::string(layout::NAME_CAPACITY + 10, 't')},
        {"huge-size", std::string("run\0\x01\xff\xff\xff\xff\xff\xff\xff\xff", 13)},
        {"empty", std::string(1, '\0')},
        {"child-of-file", torvel::pack::encode_entry_stream(std::vector<MemoryEntry>{
                              {"run", X, "", program}, {"run/x", 0, "", "x"}})},
        {"dot-link", torvel::pack::encode_entry_stream(std::vector<MemoryEntry>{
                         {"run", X, "", program}, {".", L, "x", ""}})},
    };
    // Damaged streams take the same two routes as the good trees, so both the entries target's own
    // framing and the attached target's reader meet them.
    for (auto& [name, stream] : bad) {
        write(dir / "entries" / name, stream);
        write(dir / "attached" / name, torvel::pack::attach("", torvel::pack::compress_frame(stream, 1)));
    }

    // Damaged attached data around a valid frame.
    std::string frame = torvel::pack::compress_frame(good, 1);
    std::string header((const char*)layout::HEADER, layout::HEADER_SIZE);
    // A copy with one bit changed near its end keeps the frame's sizes and the trailer length
    // valid, so only the decoder's own check can reject it.
    std::string flipped = frame;
    flipped[flipped.size() - 2] ^= 0x40;  // the content checksum
    std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00skip", 12);
    // The third argument of attach_raw is the trailer length. bad-header's 3 + frame.size()
    // matches its data, so only the header differs. length-too-big exceeds the data, and 0 and 2
    // fall below HEADER_SIZE. two-frames splits a complete stream: the records without an end
    // marker, then a frame holding only the end marker.
    std::vector<std::pair<std::string, std::string>> attached = {
        {"bad-header", torvel::pack::attach_raw("", "OFX" + frame, 3 + frame.size())},
        {"length-too-big", torvel::pack::attach_raw("", header + frame, 4 + frame.size() + 100)},
        {"length-0", torvel::pack::attach_raw("", header + frame, 0)},
        {"length-2", torvel::pack::attach_raw("", header + frame, 2)},
        {"trailer-only", torvel::pack::attach_raw("", "", 0)},
        {"short", "OFH"},
        {"bad-checksum", torvel::pack::attach("", flipped)},
        {"cut-frame", torvel::pack::attach("", frame.substr(0, frame.size() / 2))},
        {"two-frames", torvel::pack::attach("", torvel::pack::compress_frame(no_end, 1) +
                                                    torvel::pack::compress_frame(std::string(1, '\0'), 1))},
        {"skippable-first", torvel::pack::attach("", skippable + frame)},
        {"not-zstd", torvel::pack::attach("", "not a frame at all")},
        {"image-before", torvel::pack::attach("\x7f" "ELF image bytes", frame)},
    };
    // These exist only as attached data, since the entries target builds its own valid frame and
    // could not carry damage to the header, the length or the frame.
    for (auto& [name, bytes] : attached) write(dir / "attached" / name, bytes);
    return 0;
}
