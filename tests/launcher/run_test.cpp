/*
 * Runs a packed probe with three arguments and checks what it reports, and that nothing is left
 * behind.
 */
#include <gtest/gtest.h>

#include "launcher/layout.h"
#include "tests/support/harness.h"

namespace torvel::test {
namespace {

TEST(Run, ProbeSeesArgumentsAndTree) {
    TempDir dir;
    auto app = make_app(dir / "app.bin", probe_then({{"lib/a.so", 0, "", ""}, {"lib/b.so", layout::FLAG_LINK, "a.so", ""}}));
    auto r = run(app, {.args = {"one", "two words", ""}});
    EXPECT_EQ(r.code(), 0) << r.err;
    // Three arguments plus the program's own name, with the empty one counted too.
    EXPECT_EQ(r.value("argc"), "4");
    EXPECT_EQ(r.value("arg[2]"), "two words");
    EXPECT_TRUE(r.left.empty());
    std::cout << r.out;
}

}  // namespace
}  // namespace torvel::test
