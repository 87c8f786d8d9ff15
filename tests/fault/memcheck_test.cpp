// The launcher under valgrind's memcheck: no invalid access, no use of
// uninitialised memory, and no leak but the directory paths it keeps until
// exit ("still reachable").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "common/layout.h"
#include "tests/fault/support.h"

namespace torvel::test {
namespace {

fs::path find_valgrind() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        fs::path candidate = fs::path(dir) / "valgrind";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct MemcheckCase {
    const char* name;
    bool damaged;      // the frame is cut short: the decode failure path
    int code;
};

class Memcheck : public testing::TestWithParam<MemcheckCase> {};

TEST_P(Memcheck, CleanRun) {
#ifdef TORVEL_SANITIZED
    GTEST_SKIP() << "valgrind cannot run an AddressSanitizer build";
#endif
    fs::path valgrind = find_valgrind();
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
    const MemcheckCase& c = GetParam();

    TempDir dir;
    auto entries = probe_then({{"lib/a", 0, "", noise(300000, 3)},
                               {"lib/b", layout::FLAG_LINK, "a", ""},
                               {"empty", 0, "", ""}});
    fs::path app = dir / "app";
    if (c.damaged) {
        std::string frame = pack::compress_frame(pack::encode_entry_stream(entries), 1);
        frame.resize(frame.size() * 3 / 4);
        pack::write_executable(app, pack::attach(launcher_stub(), frame));
    } else {
        make_app(app, entries);
    }

    // The child (the probe) is not traced: only the launcher is checked.
    auto r = run(valgrind, {.args = {"--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
                                     "--show-leak-kinds=definite,indirect,possible",
                                     "--errors-for-leak-kinds=definite,indirect,possible",
                                     "--track-origins=yes", "--trace-children=no", app.string(), "x"}});
    EXPECT_EQ(r.code(), c.code) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex("ERROR SUMMARY: 0 errors"))) << r.err;
    EXPECT_FALSE(std::regex_search(r.err, std::regex("(definitely|indirectly|possibly) lost: [1-9]"))) << r.err;
    EXPECT_TRUE(r.left.empty());
    if (!c.damaged) {
        EXPECT_EQ(r.value("arg[1]"), "x");
    }
}

INSTANTIATE_TEST_SUITE_P(Launcher, Memcheck,
                         testing::Values(MemcheckCase{"Success", false, 0},
                                         MemcheckCase{"DecodeFailure", true, 2}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace torvel::test
