// How names, which are bytes, are shown: quoted on lines, as JSON strings.
#include <gtest/gtest.h>

#include "packer/quote.h"
#include "tests/packer/support.h"

namespace torvel::packer_test {
namespace {

using namespace std::string_literals;

// Each row holds raw input bytes and the three expected answers. PrintTo prints the input through
// PrintToString, so a failure shows the bytes themselves, not just the case index.
struct QuoteCase {
    std::string in;
    std::string line;        // quote_for_line(in)
    std::string json;        // json_string(in)
    bool utf8;
    friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << testing::PrintToString(c.in); }
};

const QuoteCase kQuotes[] = {
    {"plain/name.txt", "plain/name.txt", R"("plain/name.txt")", true},
    {"with space", "with space", R"("with space")", true},
    {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\"", true},                      // é
    {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
    {"a\nb", R"("a\nb")", R"("a\nb")", true},
    {"tab\there\r", R"("tab\there\r")", R"("tab\there\u000d")", true},
    {"bell\x07\x1b\x7f", R"("bell\a\033\177")", R"("bell\u0007\u001b\u007f")", true},
    {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")", true},
    {"back\\slash", R"("back\\slash")", R"("back\\slash")", true},
    {"\"quoted\"", R"("\"quoted\"")", R"("\"quoted\"")", true},
    {"latin1 caf\xe9", "\"latin1 caf\\351\"", R"("latin1 caf\ufffd")", false},
    {"\xc3", R"("\303")", R"("\ufffd")", false},                                   // cut sequence
    {"\xc0\xaf", R"("\300\257")", R"("\ufffd\ufffd")", false},                      // overlong '/'
    {"\xed\xa0\x80", R"("\355\240\200")", R"("\ufffd\ufffd\ufffd")", false},        // surrogate
    {"\xf4\x90\x80\x80", R"("\364\220\200\200")", R"("\ufffd\ufffd\ufffd\ufffd")", false},  // past U+10FFFF
    {"\xc3\xa9\xff", "\"\xc3\xa9\\377\"", "\"\xc3\xa9\\ufffd\"", false},
};

class Quoting : public testing::TestWithParam<QuoteCase> {};

// valid_utf8 is checked apart from the quoting, because a name can be valid UTF-8 and still need
// quotes ("a\nb").
TEST_P(Quoting, LineAndJson) {
    const QuoteCase& c = GetParam();
    EXPECT_EQ(pack::quote_for_line(c.in), c.line);
    EXPECT_EQ(pack::json_string(c.in), c.json);
    EXPECT_EQ(pack::valid_utf8(c.in), c.utf8);
}

// Cases are named by index because the inputs hold bytes a test name cannot carry.
INSTANTIATE_TEST_SUITE_P(Cases, Quoting, testing::ValuesIn(kQuotes),
                         [](const auto& p) { return "case" + std::to_string(p.index); });

// With the second argument true, a space alone forces quotes, unlike the "with space" row; a slash
// still does not.
TEST(Quoting, LinkTargetsAlsoQuoteSpaces) {
    EXPECT_EQ(pack::quote_for_line("a b", true), R"("a b")");
    EXPECT_EQ(pack::quote_for_line("a/b", true), "a/b");
}

// The padding follows the input length mod 3: one byte gives two characters plus "==", two give
// three plus "=", three give four.
TEST(Base64, Rfc4648Vectors) {
    // The last input uses the s literal so its embedded zero byte stays in the string, giving a
    // length of 3.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\x00\xfe"s, "/wD+"},
    };
    for (const auto& [in, out] : vectors) EXPECT_EQ(pack::base64(in), out) << in;
}

// Names as they come out of list, from files on disk with such names.
TEST(ListNames, OneLinePerRecordAndExactJson) {
    Scratch s;
    // Three awkward names: one with a raw newline, one that is not valid UTF-8, and one that is.
    const std::string newline = "two\nlines", latin1 = "caf\xe9", utf8 = "caf\xc3\xa9";
    write_file(s / "in/app", "#!/bin/sh\n", 0755);
    for (const auto& n : {newline, latin1, utf8}) write_file(s / "in" / n, "x");
    // The link target holds a space, so list must quote it.
    fs::create_symlink("../a target", s / "in/link");
    ASSERT_EQ(onefile({"pack", "-q", "-l", "1", "-o", s / "a.bin", s / "in"}).status, 0);

    Outcome listed = onefile({"list", s / "a.bin"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // If the newline in "two\nlines" were printed raw, the count would reach seven.
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 6) << listed.out;
    // The newline and the invalid byte force quotes and escapes, the valid UTF-8 name stays bare,
    // and the link target is quoted only for its space.
    for (const std::string line : {"  \"two\\nlines\"\n", "  \"caf\\351\"\n", "  caf\xc3\xa9\n",
                                   "-> \"../a target\"  link\n"})
        EXPECT_NE(listed.out.find(line), std::string::npos) << "no '" << line << "' in:\n" << listed.out;

    Outcome json = onefile({"list", "--json", s / "a.bin"});
    ASSERT_EQ(json.status, 0) << json.err;
    for (const std::string member : {R"("name": "two\nlines", "kind")", "\"name\": \"caf\xc3\xa9\", \"kind\"",
                                     R"("name": "caf\ufffd", "name_base64": "Y2Fm6Q==", "kind")",
                                     R"("target": "../a target", "entry")"})
        EXPECT_NE(json.out.find(member), std::string::npos) << "no '" << member << "' in:\n" << json.out;
}

}  // namespace
}  // namespace torvel::packer_test
