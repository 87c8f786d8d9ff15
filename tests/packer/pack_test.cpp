// pack, then list, verify and extract on real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "tests/packer/support.h"

namespace torvel::packer_test {
namespace {

// The tree every test here packs: sizes from 0 to a few MiB, nesting,
// executables, and relative, absolute and dangling links. `reverse` creates
// it in the opposite order, for directory listings that differ.
void link(const std::string& target, const fs::path& path) {
    // Creates the parent directories first, since std::filesystem::create_symlink does not.
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

// Each part of the tree is its own step, so reversing the list changes only the order of creation;
// links can come before their targets because a symlink needs none.
void build_tree(const fs::path& root, bool reverse = false) {
    std::vector<std::function<void()>> steps = {
        [&] { write_file(root / "app", "#!/bin/sh\necho hi\n", 0755); },
        [&] { write_file(root / "empty", ""); },
        [&] {
            // Repeats at a distance that fits the level 1 window but not the
            // overlap zstd's worker jobs share, so threading would show.
            std::string blob;
            while (blob.size() < (3 << 20)) blob += noise(300 << 10, 1);
            // Chunks of 307200 bytes are appended until the blob reaches 3145728 bytes: ten give
            // 3072000, so eleven are written, 3379200 bytes in all.
            write_file(root / "lib/blob.bin", blob);
        },
        [&] {
            std::string text;
            // Twenty thousand short lines cycling through 97 numbers make a large, highly
            // repetitive text.
            for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
            write_file(root / "lib/nested/deep/text.txt", text);
        },
        [&] { write_file(root / "lib/tool", noise(1000, 2), 0700); },
        [&] { write_file(root / "lib/a.txt", "sorted before lib/blob.bin"); },
        [&] { link("lib/blob.bin", root / "rel"); },
        [&] { link("/etc/hostname", root / "abs"); },
        [&] { link("no/such/file", root / "lib/dangling"); },
        [&] { link("../app", root / "lib/nested/up"); },
        [&] { fs::create_directories(root / "empty_dir/inner"); },
    };
    if (reverse) std::reverse(steps.begin(), steps.end());
    for (auto& s : steps) s();
}

TEST(PackRoundTrip, ListVerifyExtractGiveBackTheTree) {
    Scratch s;
    build_tree(s / "in");
    const std::string app = s / "app.bin";
    Outcome packed = onefile({"pack", "-q", "-l", "1", "-o", app, s / "in"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");  // -q
    struct stat st;
    ASSERT_EQ(::stat(app.c_str(), &st), 0);
    // The packed output is itself executable, with mode 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const TreeImage original = image_of(s / "in");

    Outcome verified = onefile({"verify", app});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("OK"), std::string::npos) << verified.out;

    // list: one line per record, "<mark> <kind> <size or -> target>  <name>".
    Outcome listed = onefile({"list", app});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::string line;
    TreeImage from_list;
    std::vector<std::string> order;
    // Record lines start with '*' or a space; the first other line, the summary, ends the loop and
    // stays in `line` for the count check below.
    while (std::getline(lines, line) && (line[0] == '*' || line[0] == ' ')) {
        // Skips the mark and the space after it.
        std::istringstream f(line.substr(2));
        std::string kind, what, name;
        f >> kind >> what;
        // A link shows "-> target", so the arrow is skipped and the target is read in its place.
        if (what == "->") f >> what;
        f >> name;
        ASSERT_TRUE(original.count(name)) << line;
        const Node& n = original.at(name);
        EXPECT_EQ(kind, n.type == 'l' ? "link" : n.executable ? "executable" : "file") << line;
        EXPECT_EQ(what, n.type == 'l' ? n.data : std::to_string(n.data.size())) << line;
        // Only the entry record, here app, carries the '*'.
        EXPECT_EQ(line[0] == '*', name == "app") << line;
        from_list[name] = n;
        order.push_back(name);
    }
    EXPECT_EQ(from_list.size(), original.size());
    ASSERT_FALSE(order.empty());
    // The entry comes first, and all other records follow sorted by name.
    EXPECT_EQ(order[0], "app");
    EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end())) << listed.out;
    EXPECT_NE(line.find(std::to_string(original.size()) + " records"), std::string::npos) << line;

    Outcome json = onefile({"list", "--json", app});
    ASSERT_EQ(json.status, 0) << json.err;
    // The JSON form of a link record, with its target and entry flag, must appear exactly as
    // written.
    EXPECT_NE(json.out.find(R"({"name": "lib/nested/up", "kind": "link", "target": "../app", "entry": false})"),
              std::string::npos)
        << json.out;

    // Extracting into a fresh directory must reproduce the image taken of the input.
    Outcome extracted = onefile({"extract", app, s / "out"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(image_of(s / "out"), original);
    EXPECT_FALSE(fs::exists(s / "out/empty_dir"));  // directories give no record
}

// Packs `root` with `args` and returns the output's bytes.
std::string packed_bytes(const Scratch& s, const fs::path& root, std::vector<std::string> args) {
    // Counts calls across the whole run, so each packing writes a file of its own and none
    // overwrites another.
    static int n = 0;
    const std::string out = s / ("p" + std::to_string(++n) + ".bin");
    std::vector<std::string> all{"pack", "-q", "-o", out};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(root);
    Outcome r = onefile(all);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(out);
}

void touch_all(const fs::path& root) {
    // Sets both access and modification time to the same second for every entry; lutimes changes
    // links themselves, never their targets such as /etc/hostname.
    const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto& e : fs::recursive_directory_iterator(root)) ::lutimes(e.path().c_str(), times);
    ::lutimes(root.c_str(), times);
}

// One variation of the second tree; `same` says whether its output must equal the baseline's byte
// for byte.
struct ReproCase {
    const char* name;
    friend void PrintTo(const ReproCase& c, std::ostream* os) { *os << c.name; }
    bool reverse;                   // tree created in the other order
    bool touch;                     // all times changed
    std::vector<std::string> args;  // against the baseline -l 1 -T 2
    bool same;
};

class Reproducible : public testing::TestWithParam<ReproCase> {};

// Level 1 keeps zstd's jobs small (2 MiB), so the 3 MiB blob spans several
// and a thread count that reached the output would change it.
TEST_P(Reproducible, OutputDependsOnlyOnContentAndLevel) {
    const ReproCase& c = GetParam();
    Scratch s;
    build_tree(s / "a");
    // The baseline always packs tree a at level 1 with two threads.
    const std::string baseline = packed_bytes(s, s / "a", {"-l", "1", "-T", "2"});
    build_tree(s / "b", c.reverse);
    if (c.touch) touch_all(s / "b");
    const std::string other = packed_bytes(s, s / "b", c.args);
    // Compares in both directions: equal when the output is expected to be the same, different
    // when not.
    EXPECT_EQ(baseline == other, c.same);
}

// Creation order, times and thread count must leave the bytes unchanged; only a different level
// may change them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reproducible,
    testing::Values(ReproCase{"again", false, false, {"-l", "1", "-T", "2"}, true},
                    ReproCase{"times_touched", false, true, {"-l", "1", "-T", "2"}, true},
                    ReproCase{"created_in_reverse", true, false, {"-l", "1", "-T", "2"}, true},
                    ReproCase{"one_thread", false, false, {"-l", "1", "-T", "1"}, true},
                    ReproCase{"other_level", false, false, {"-l", "2", "-T", "2"}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// An executable record gets execute permission for each class that may read
// it, from 0666 & ~umask.
struct ModeCase {
    // For umask u, `plain` is 0666 & ~u and `executable` adds x wherever that has r; for 044, 0666
    // & ~044 = 0622, only the owner can read, so the result is 0722.
    mode_t umask, plain, executable;
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << "umask " << std::oct << c.umask; }
};

class ExtractModes : public testing::TestWithParam<ModeCase> {};

TEST_P(ExtractModes, ExecuteWhereReadable) {
    const ModeCase& c = GetParam();
    Scratch s;
    write_file(s / "in/app", "x", 0755);
    write_file(s / "in/data", "y", 0600);
    ASSERT_EQ(onefile({"pack", "-q", "-l", "1", "-o", s / "a.bin", s / "in"}).status, 0);
    // The umask is changed only for the extract run and restored right after, so packing and later
    // tests are unaffected.
    mode_t old = ::umask(c.umask);
    Outcome r = onefile({"extract", s / "a.bin", s / "out"});
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat app, data;
    ASSERT_EQ(::stat((s / "out/app").c_str(), &app), 0);
    ASSERT_EQ(::stat((s / "out/data").c_str(), &data), 0);
    EXPECT_EQ(app.st_mode & 07777, c.executable);
    // data was packed from mode 0600 yet gets the full 0666 & ~umask, so its original mode does
    // not carry over.
    EXPECT_EQ(data.st_mode & 07777, c.plain);
}

INSTANTIATE_TEST_SUITE_P(Umasks, ExtractModes,
                         testing::Values(ModeCase{022, 0644, 0755}, ModeCase{077, 0600, 0700},
                                         ModeCase{027, 0640, 0750}, ModeCase{002, 0664, 0775},
                                         ModeCase{044, 0622, 0722}));

// extract refuses to replace what is in DIR unless given --force, which then restores everything.
TEST(Extract, OverwritesOnlyWithForce) {
    Scratch s;
    build_tree(s / "in");
    const std::string app = s / "app.bin";
    ASSERT_EQ(onefile({"pack", "-q", "-l", "1", "-o", app, s / "in"}).status, 0);
    ASSERT_EQ(onefile({"extract", app, s / "out"}).status, 0);
    // One file is changed in content and one link is pointed elsewhere, both to be restored by
    // --force.
    write_file(s / "out/lib/tool", "changed");
    fs::remove(s / "out/rel");
    fs::create_symlink("elsewhere", s / "out/rel");

    Outcome refused = onefile({"extract", app, s / "out"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
    // The refusal leaves the changed file as it was.
    EXPECT_EQ(read_file(s / "out/lib/tool"), "changed");

    Outcome forced = onefile({"extract", "--force", app, s / "out"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // After --force the output matches the input tree again, the re-aimed link included.
    EXPECT_EQ(image_of(s / "out"), image_of(s / "in"));
}

TEST(Pack, WarnsWhenTheEntryPathLeavesLittleRoomForTmpdir) {
    Scratch s;
    const std::string dir(200, 'd');
    // 805 bytes: launchable, but /tmp/onefile_..._/ plus this leaves < 200 bytes
    const std::string entry = dir + "/" + dir + "/" + dir + "/" + dir + "/e";
    write_file(s / "in" / entry, "x", 0755);
    Outcome r = onefile({"pack", "-q", "-l", "1", "-e", entry, "-o", s / "a.bin", s / "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The pack succeeds but must warn, naming TMPDIR.
    EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("TMPDIR"), std::string::npos) << r.err;

    // A short entry path, found as the only executable, gives no warning and an empty stderr.
    write_file(s / "short/e", "x", 0755);
    Outcome plain = onefile({"pack", "-q", "-l", "1", "-o", s / "b.bin", s / "short"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
}


// Hard links are packed as separate copies; `pack -v` warns for each name of
// a file after the first.
struct HardLinkCase {
    const char* name;
    std::vector<std::string> links;  // further names of "in/lib/data", relative to the scratch folder
    bool verbose;
    std::vector<std::string> warned;  // "<name> is a hard link to <first>" for each
    friend void PrintTo(const HardLinkCase& c, std::ostream* os) { *os << c.name; }
};

class HardLinks : public testing::TestWithParam<HardLinkCase> {};

TEST_P(HardLinks, WarnedOnceForEachExtraName) {
    const HardLinkCase& c = GetParam();
    Scratch s;
    write_file(s / "in/app", "#!/bin/sh\n", 0755);
    write_file(s / "in/lib/data", "shared content");
    // Names are relative to the scratch folder, so one can lie outside the packed tree.
    for (const auto& l : c.links) fs::create_hard_link(s / "in/lib/data", s / l);
    std::vector<std::string> args{"pack", "-q", "-l", "1", "-o", s / "a.bin", s / "in"};
    // -v goes right after the subcommand.
    if (c.verbose) args.insert(args.begin() + 1, "-v");
    Outcome r = onefile(args);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t warnings = 0;
    // Counts every "warning:" on stderr; advancing one past each hit finds them all without
    // counting any twice.
    for (size_t at = 0; (at = r.err.find("warning:", at)) != std::string::npos; ++at) ++warnings;
    EXPECT_EQ(warnings, c.warned.size()) << r.err;
    for (const auto& w : c.warned) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;

    // Every name still unpacks to the full content.
    ASSERT_EQ(onefile({"extract", s / "a.bin", s / "out"}).status, 0);
    for (const auto& l : c.links) {
        // Names outside the input tree are not in the archive and are not checked.
        if (l.starts_with("in/")) {
            EXPECT_EQ(read_file(s / "out" / l.substr(3)), "shared content");
        }
    }
}

// Each extra name is reported against "copy", the name that sorts first; a name outside the tree
// gives no warning, nor does a run without -v.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardLinks,
    testing::Values(HardLinkCase{"two_names", {"in/copy"}, true, {"lib/data is a hard link to copy"}},
                    HardLinkCase{"three_names",
                                 {"in/copy", "in/z"},
                                 true,
                                 {"lib/data is a hard link to copy", "z is a hard link to copy"}},
                    HardLinkCase{"without_v", {"in/copy"}, false, {}},
                    HardLinkCase{"other_name_outside_dir", {"elsewhere"}, true, {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace torvel::packer_test
