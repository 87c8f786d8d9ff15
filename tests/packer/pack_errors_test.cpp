// pack on bad input: a message naming the file, the right status, and no
// output or temporary file left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "tests/packer/support.h"

namespace torvel::packer_test {
namespace {

// One way of spoiling the input or the command line; `status` is the exit status pack must give
// and `mentions` the substrings its stderr must hold.
struct BadCase {
    const char* name;
    // Spoils the good tree in `in` and returns the arguments after "pack".
    std::function<std::vector<std::string>(const fs::path& in, const fs::path& out)> setup;
    int status;
    std::vector<std::string> mentions;  // all must appear on stderr
    bool needs_non_root = false;        // root reads and writes anything
    // Lets gtest print a failing case by its name rather than as raw bytes.
    friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

// Builds "-q -o OUT/app.bin", adds "-l 1" only when `extra` brings no "-l" of its own, then
// appends `extra`, then the input directory last; with extra {"-l", "0"} the level under test is
// the only one on the line.
std::vector<std::string> standard(const fs::path& in, const fs::path& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-q", "-o", out / "app.bin"};
    if (std::find(extra.begin(), extra.end(), "-l") == extra.end()) args.insert(args.end(), {"-l", "1"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(in);
    return args;
}

// Five of these joined by slashes, plus "/leaf", make 5 × 250 + 4 + 5 = 1259 bytes, past the 1023
// that name_too_long expects in the message.
const std::string LONG_DIR(250, 'n');

// Each setup starts from the tree the test writes, an executable "app" and a plain "data"; bad
// paths and files give status 1, bad options status 2.
const BadCase kCases[] = {
    {"dir_missing", [](auto& in, auto& out) { return standard(in / "nosuch", out); }, 1, {"nosuch"}},
    {"dir_is_a_file", [](auto& in, auto& out) { return standard(in / "data", out); }, 1, {"data", "not a directory"}},
    {"entry_missing", [](auto& in, auto& out) { return standard(in, out, {"-e", "nosuch"}); }, 1, {"nosuch"}},
    {"entry_not_executable", [](auto& in, auto& out) { return standard(in, out, {"-e", "data"}); }, 1,
     {"data", "not executable"}},
    {"entry_is_a_link",
     [](auto& in, auto& out) {
         // The link points at the executable app, so only its being a link can be refused.
         fs::create_symlink("app", in / "run");
         return standard(in, out, {"-e", "run"});
     },
     1, {"run", "link"}},
    {"entry_outside_dir", [](auto& in, auto& out) { return standard(in, out, {"-e", "../app"}); }, 1, {"../app"}},
    {"no_executable",
     [](auto& in, auto& out) {
         // With no execute bit left, the tree has no executable; without -e, the message must name
         // the directory and point to -e.
         fs::permissions(in / "app", fs::perms::owner_read | fs::perms::owner_write);
         return standard(in, out);
     },
     1, {"in", "-e"}},
    {"several_executables",
     [](auto& in, auto& out) {
         // A second executable makes the entry ambiguous when -e is not given, so both names must
         // appear.
         write_file(in / "other", "x", 0700);
         return standard(in, out);
     },
     1, {"app", "other", "-e"}},
    {"name_too_long",
     [](auto& in, auto& out) {
         write_file(in / LONG_DIR / LONG_DIR / LONG_DIR / LONG_DIR / LONG_DIR / "leaf", "x");
         return standard(in, out);
     },
     1, {"/leaf", "1023"}},
    {"entry_path_too_long_for_launcher",
     [](auto& in, auto& out) {
         // Three 250-byte directories, three slashes and a 240-byte file name.
         std::string entry = LONG_DIR + "/" + LONG_DIR + "/" + LONG_DIR + "/" + std::string(240, 'e');
         write_file(in / entry, "x", 0755);  // 993 bytes: a name, but no room under any TMPDIR
         return standard(in, out, {"-e", entry});
     },
     1, {"eeee", "too long"}},
    {"link_target_too_long",
     [](auto& in, auto& out) {
         // A target of 1024 bytes, one past the limit the message names.
         fs::create_symlink(std::string(1024, 't'), in / "far");
         return standard(in, out);
     },
     1, {"far", "1023"}},
    {"fifo",
     [](auto& in, auto& out) {
         // The pipe sits in a subdirectory, so the message must give its path relative to the
         // input, "sub/pipe".
         fs::create_directories(in / "sub");
         if (::mkfifo((in / "sub/pipe").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
         return standard(in, out);
     },
     1, {"sub/pipe", "named pipe"}},
    {"unreadable_file",
     [](auto& in, auto& out) {
         fs::permissions(in / "data", fs::perms::none);
         return standard(in, out);
     },
     1, {"data", "Permission denied"}, true},
    {"unreadable_dir",
     [](auto& in, auto& out) {
         fs::create_directories(in / "closed");
         fs::permissions(in / "closed", fs::perms::none);
         return standard(in, out);
     },
     1, {"closed", "Permission denied"}, true},
    {"output_dir_missing",
     [](auto& in, auto& out) {
         // Written out by hand because `standard` always writes to OUT/app.bin.
         return std::vector<std::string>{"-q", "-l", "1", "-o", out / "missing/app.bin", in};
     },
     1, {"missing/app.bin"}},
    {"output_dir_not_writable",
     [](auto& in, auto&) { return std::vector<std::string>{"-q", "-l", "1", "-o", "/proc/app.bin", in}; }, 1,
     {"/proc/app.bin"}},
    {"output_is_a_directory",
     [](auto& in, auto& out) {
         // A non-empty directory stands where the output should go; the test drops this
         // pre-existing "app.bin" from the leftovers it checks.
         fs::create_directories(out / "app.bin/keep");
         return standard(in, out);
     },
     1, {"app.bin"}},
    {"launcher_missing", [](auto& in, auto& out) { return standard(in, out, {"--launcher", in / "nostub"}); }, 1,
     {"nostub"}},
    {"launcher_not_elf", [](auto& in, auto& out) { return standard(in, out, {"--launcher", in / "data"}); }, 1,
     {"data", "ELF"}},
    {"level_too_low", [](auto& in, auto& out) { return standard(in, out, {"-l", "0"}); }, 2, {"level 0"}},
    {"level_ultra", [](auto& in, auto& out) { return standard(in, out, {"-l", "20"}); }, 2, {"level 20", "window"}},
    {"threads_zero", [](auto& in, auto& out) { return standard(in, out, {"-T", "0"}); }, 2, {"threads"}},
    {"unknown_option", [](auto& in, auto& out) { return standard(in, out, {"--fast"}); }, 2, {"--fast"}},
};

class PackRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(PackRefuses, WithMessageAndNoOutput) {
    const BadCase& c = GetParam();
    if (c.needs_non_root && ::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    Scratch s;
    const fs::path in = s / "in", out = s / "out";
    // Both files exist before setup runs, so a case only has to take away or add one thing.
    write_file(in / "app", "#!/bin/sh\n", 0755);
    write_file(in / "data", "some data");
    fs::create_directories(out);
    auto args = c.setup(in, out);
    args.insert(args.begin(), "pack");

    Outcome r = onefile(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& m : c.mentions) EXPECT_NE(r.err.find(m), std::string::npos) << "no '" << m << "' in: " << r.err;
    auto left = entries_of(out);
    if (std::string(c.name) == "output_is_a_directory") std::erase(left, "app.bin");
    // The streamed message, and so `left.front()`, is evaluated only on failure, when `left` is
    // not empty.
    EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
}

// Names each instance after its case, so a failure reads as
// Cases/PackRefuses.WithMessageAndNoOutput/fifo.
INSTANTIATE_TEST_SUITE_P(Cases, PackRefuses, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Without -o the output is named after DIR, in the current directory, and
// only once packing succeeded.
TEST(PackDefaultOutput, NamedAfterDirOnlyOnSuccess) {
    Scratch s;
    // The only file is not executable, so the first pack must be refused.
    write_file(s / "tree/data", "no executable here");
    const fs::path cwd = fs::current_path();
    fs::current_path(s.path());
    // The trailing slash must not end up in the output name: success yields "tree.bin".
    Outcome refused = onefile({"pack", "-q", "-l", "1", "tree/"});
    auto after_refusal = entries_of(s.path());
    // Adding owner execute makes data the single executable, so the second run needs no -e.
    fs::permissions(s / "tree/data", fs::perms::owner_exec, fs::perm_options::add);
    Outcome packed = onefile({"pack", "-q", "-l", "1", "tree/"});
    // Restored before the checks, so no later test runs from the scratch folder.
    fs::current_path(cwd);
    EXPECT_EQ(refused.status, 1);
    // A refused pack leaves the current directory as it found it, holding only the tree.
    EXPECT_EQ(after_refusal, std::vector<std::string>{"tree"});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_TRUE(fs::is_regular_file(s / "tree.bin"));
}

}  // namespace
}  // namespace torvel::packer_test

namespace torvel::packer_test {
namespace {

// Help and version go to stdout with status 0; usage errors to stderr with 2.
struct CliCase {
    std::vector<std::string> args;
    int status;
    // An empty string is found at position 0 of any text, so "" puts no demand on that stream.
    std::string out, err;  // expected somewhere in stdout / stderr
    friend void PrintTo(const CliCase& c, std::ostream* os) {
        for (const auto& a : c.args) *os << a << ' ';
    }
};

class CommandLine : public testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, StatusAndStreams) {
    const CliCase& c = GetParam();
    Outcome r = onefile(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The stream not used by the outcome must stay empty: stderr on success, stdout otherwise.
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "");
}

// verify of a missing file is an error about that file with status 1, not a usage error with
// status 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(CliCase{{"--help"}, 0, "extract", ""}, CliCase{{"--version"}, 0, "torvel-onefile", ""},
                    CliCase{{"pack", "--help"}, 0, "--launcher", ""}, CliCase{{"list", "--help"}, 0, "--json", ""},
                    CliCase{{"verify", "--help"}, 0, "APP", ""}, CliCase{{"extract", "--help"}, 0, "--force", ""},
                    CliCase{{}, 2, "", "subcommand"}, CliCase{{"unpack", "x"}, 2, "", "unpack"},
                    CliCase{{"list"}, 2, "", "APP"}, CliCase{{"extract", "a.bin"}, 2, "", "DIR"},
                    CliCase{{"verify", "/nonexistent/a.bin"}, 1, "", "/nonexistent/a.bin"}));

// A build from a git checkout names its commit, the one checked out now (the
// name is taken at every build, not once at configure time).
TEST(Version, NamesTheCheckedOutCommit) {
    std::string head;
    // The source directory macro is spliced into the single-quoted path, and git's errors are
    // discarded.
    if (FILE* git = ::popen("git -C '" TORVEL_SOURCE_DIR "' rev-parse --short=12 HEAD 2>/dev/null", "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, git)) head = buf;
        // A failing git, such as one run outside a checkout, yields no head even if it printed
        // something.
        if (::pclose(git) != 0) head.clear();
    }
    while (!head.empty() && head.back() == '\n') head.pop_back();
    if (head.empty()) GTEST_SKIP() << "the sources are not a git checkout (or git is missing)";
    Outcome r = onefile({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("torvel-onefile ")) << r.out;
    // The twelve-character short name must follow "(commit " somewhere in the version output.
    EXPECT_NE(r.out.find("(commit " + head), std::string::npos) << r.out;
}

}  // namespace
}  // namespace torvel::packer_test
