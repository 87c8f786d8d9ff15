// What the launcher unpacks, seen by the probe from inside the target
// directory, and the records it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "common/layout.h"
#include "tests/support/harness.h"

namespace torvel::test {
namespace {

using layout::FLAG_EXECUTABLE;
using layout::FLAG_LINK;

// Folds each byte in with XOR and then a multiply that wraps modulo 2^64, and prints the result as
// 16 zero-padded lowercase hex digits; the expected tree lines compare this text with what the
// probe prints.
std::string fnv1a(const std::string& data) {
    unsigned long long h = 1469598103934665603ull;
    for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
    char text[17];
    snprintf(text, sizeof text, "%016llx", h);
    return text;
}

// Builds an expected report line, e.g. mode "0644" and content "hi" give "tree file 0644 2 <hash>
// app".
std::string file_line(const std::string& mode, const std::string& content, const std::string& name) {
    return "tree file " + mode + " " + std::to_string(content.size()) + " " + fnv1a(content) + " " + name;
}

std::string random_content(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // About one byte in seven is zero; the others draw a second value truncated to a char, so the
    // data neither compresses to nothing nor is pure noise.
    for (auto& c : s) c = static_cast<char>(gen() % 7 ? gen() : 0);  // some repetition, not all
    return s;
}

// Compares whole lines, so a mode, size or hash differing in any character fails the match.
bool has_line(const RunResult& r, const std::string& line) {
    for (auto& l : r.lines("tree ")) {
        if (l == line) return true;
    }
    return false;
}

struct TreeCase {
    std::string name;
    // Each case lists only lines that must appear; extra lines, such as the probe's own entry, do
    // not fail it.
    std::vector<MemoryEntry> records;      // after the probe
    std::vector<std::string> expected;     // lines of the probe's tree report
    mode_t umask = 022;
};

class Extract : public ::testing::TestWithParam<TreeCase> {};

TEST_P(Extract, ProbeSeesTheTree) {
    const auto& c = GetParam();
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then(c.records));
    auto r = run(app, {.umask = c.umask});
    ASSERT_EQ(r.code(), 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (auto& line : c.expected) EXPECT_TRUE(has_line(r, line)) << "missing: " << line << "\n" << r.out;
    EXPECT_TRUE(r.left.empty()) << "the target directory was left behind";
}

// For 1023 the loop builds five 200-byte components and one of 18, joined by four and then a fifth
// slash: 200, 401, 602, 803, 1004, 1023.
std::string long_name(size_t length) {
    // Components stay under the file system's 255-byte limit.
    std::string name;
    while (name.size() < length) {
        if (!name.empty()) name += '/';
        name += std::string(std::min<size_t>(200, length - name.size()), 'n');
    }
    return name;
}

std::vector<TreeCase> tree_cases() {
    // The first record written under `lib` also creates `lib`, reported as 0700 under umask 022;
    // `lib/b.so` is a relative link to its sibling.
    std::vector<TreeCase> cases = {
        {"worked_example",
         {{"lib/a.so", 0, "", ""}, {"lib/b.so", FLAG_LINK, "a.so", ""}, {"app", FLAG_EXECUTABLE, "", "hi"}},
         {"tree dir 0700 lib", file_line("0644", "", "lib/a.so"), "tree link lib/b.so -> a.so",
          file_line("0745", "hi", "app")}},
        {"flag_0x03_is_a_link", {{"l", 0x03, "probe", ""}}, {"tree link l -> probe"}},
        {"flag_0x04_is_a_plain_file", {{"r", 0x04, "", "abc"}}, {file_line("0644", "abc", "r")}},
        {"empty_executable", {{"e", FLAG_EXECUTABLE, "", ""}}, {file_line("0745", "", "e")}},
        {"replaced_file_gains_exec",
         {{"f", 0, "", "one"}, {"f", FLAG_EXECUTABLE, "", "two"}},
         {file_line("0745", "two", "f")}},
        {"replaced_file_keeps_its_mode",
         {{"f", FLAG_EXECUTABLE, "", "one"}, {"f", 0, "", "2"}},
         {file_line("0745", "2", "f")}},
        {"link_replaces_file", {{"g", 0, "", "one"}, {"g", FLAG_LINK, "/abs/target", ""}}, {"tree link g -> /abs/target"}},
        // The link gives way: nothing is written through it.
        {"file_replaces_link", {{"g", FLAG_LINK, "x", ""}, {"g", 0, "", "one"}}, {file_line("0644", "one", "g")}},
        {"dangling_link", {{"d/dangling", FLAG_LINK, "../nowhere", ""}}, {"tree link d/dangling -> ../nowhere"}},
        {"empty_link_target_ignored_bits", {{"z", FLAG_LINK | 0xF0, "t", ""}}, {"tree link z -> t"}},
        {"deep_name_1023", {{long_name(1023), 0, "", "x"}}, {file_line("0644", "x", long_name(1023))}},
        {"link_target_1023", {{"lt", FLAG_LINK, std::string(1023, 't'), ""}}, {"tree link lt -> " + std::string(1023, 't')}},
    };
    // The braced list of tuples deduces an initializer list, so each row binds a umask with the
    // modes expected for an executable and a plain entry; the plain mode is 0666 with the umask's
    // bits cleared, e.g. 0666 & ~027 = 0640.
    for (auto [mask, exec_mode, plain_mode] : {std::tuple{022, "0745", "0644"}, {077, "0700", "0600"},
                                               {002, "0765", "0664"}, {027, "0741", "0640"}}) {
        cases.push_back({mask == 022 ? "umask_022" : mask == 077 ? "umask_077" : mask == 002 ? "umask_002" : "umask_027",
                         {{"x", FLAG_EXECUTABLE, "", "x"}, {"y", 0, "", "y"}},
                         {file_line(exec_mode, "x", "x"), file_line(plain_mode, "y", "y")},
                         static_cast<mode_t>(mask)});
    }
    // Sizes sit one below, at and one above 32768 and 131072, plus 65536 and 5 << 20 = 5242880;
    // seeding with the size keeps each case reproducible.
    for (size_t size : {32767, 32768, 32769, 65536, 131071, 131072, 131073, 5 << 20}) {
        std::string content = random_content(size, static_cast<unsigned>(size));
        cases.push_back({"size_" + std::to_string(size), {{"data/blob", 0, "", content}}, {file_line("0644", content, "data/blob")}});
    }
    return cases;
}

// Every case name uses only letters, digits and underscores, as gtest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(Table, Extract, ::testing::ValuesIn(tree_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(ExtractFirstRecord, ALinkIsTheProgramEntry) {
    TempDir dir;
    // The first record is the program entry; here it is a link written before its target exists,
    // and the launcher runs what it points to.
    std::vector<MemoryEntry> records = {{"run", FLAG_LINK, "bin/probe", ""}};
    records.push_back({"bin/probe", FLAG_EXECUTABLE, "", probe_program()});
    auto app = make_app(dir / "app.bin", records);
    auto r = run(app);
    EXPECT_EQ(r.code(), 0) << r.err;
    // The probe runs from where the link points.
    std::string self = r.value("self");
    EXPECT_EQ(self.substr(self.size() - 10), "/bin/probe") << self;
    EXPECT_TRUE(r.left.empty());
}

// Records the launcher cannot write: each ends the run with its message on
// standard error and status 2, and what was unpacked before is removed.
struct RefusedCase {
    const char* name;
    std::vector<MemoryEntry> records;     // after the probe
    std::string message;                  // {T} stands for the target directory
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, EndsWithMessageAndLeavesNothing) {
    const auto& c = GetParam();
    TempDir dir;
    TempDir tmp;
    auto app = make_app(dir / "app.bin", probe_then(c.records));
    // A fixed start value makes the target name depend only on the launcher's pid, known once the
    // process exists and before it is waited for.
    Process launcher(app, {.env = {{"TORVEL_ONEFILE_START", "1_2"}}, .tmpdir = tmp.path()});
    std::string target = (tmp.path() / ("onefile_" + std::to_string(launcher.pid()) + "_1_2")).string();
    auto r = launcher.wait();
    std::string message = c.message;
    // Only the first `{T}` is replaced; each message holds at most one.
    if (auto at = message.find("{T}"); at != std::string::npos) message.replace(at, 3, target);
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
    EXPECT_TRUE(r.left.empty()) << "the target directory was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"link_onto_directory",
                    {{"d/x", 0, "", "x"}, {"d", FLAG_LINK, "elsewhere", ""}},
                    "Error, failed to open '{T}/d' for writing.\n"},
        RefusedCase{"name_ends_in_slash", {{"dir/", 0, "", "x"}}, "Error, failed to open '{T}/dir/' for writing.\n"},
        RefusedCase{"name_1024", {{std::string(1024, 'n'), 0, "", "x"}},
                    "Error, attached data holds an entry name longer than 1023 bytes.\n"},
        RefusedCase{"link_target_1024", {{"l", FLAG_LINK, std::string(1024, 't'), ""}},
                    "Error, link target of '{T}/l' is longer than 1023 bytes.\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ExtractEmpty, OnlyTheEndMarkerCreatesNothingAndCannotRun) {
    TempDir dir, tmp;
    // With no records there is only the end marker, so there is no program entry to exec, and the
    // temporary directory must be empty afterwards.
    auto app = make_app(dir / "app.bin", {});
    auto r = run(app, {.tmpdir = tmp.path()});
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.err, "Error, couldn't launch child (exec): No such file or directory\n");
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing may be created";
}

TEST(ExtractProgramEntry, APathOver1023BytesIsRefused) {
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then());
    // TMPDIR + "/onefile_<pid>_1_2/probe" just over 1023 bytes.
    std::string tmpdir = "/" + std::string(1010, 't');
    auto r = run(app, {.env = {{"TORVEL_ONEFILE_START", "1_2"}}, .tmpdir = tmpdir});
    EXPECT_EQ(r.code(), 2);
    // The pid in the path varies, so only the message's start and end are compared; `rfind` at
    // position 0 tests the prefix.
    EXPECT_EQ(r.err.rfind("Error, program entry path '" + tmpdir + "/onefile_", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is longer than 1023 bytes.\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace torvel::test
