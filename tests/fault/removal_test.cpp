// Removal of what was unpacked, for trees that are unusual but valid for the
// launcher: records written through links to directories can make real paths
// longer than any one path the launcher was given.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/layout.h"
#include "tests/fault/support.h"

namespace torvel::test {
namespace {

// Each link points four long components further down, and the next records
// go through it: the names stay short, the real paths grow past PATH_MAX
// (4096 bytes) while every record is still written.
std::vector<MemoryEntry> tree_deeper_than_path_max() {
    std::string four;
    for (int i = 0; i < 4; ++i) four += "/" + std::string(200, 'c');
    std::vector<MemoryEntry> more = {{"r" + four + "/file", 0, "", "0"}};
    std::string previous = "r";
    for (int level = 1; level <= 6; ++level) {
        std::string link = "l" + std::to_string(level);
        more.push_back({link, layout::FLAG_LINK, previous + four, ""});
        more.push_back({link + four + "/file", 0, "", std::to_string(level)});
        previous = link;
    }
    return probe_then(std::move(more));
}

TEST(Removal, ATreeDeeperThanPathMaxIsRemoved) {
    TempDir dir;
    auto app = make_app(dir / "app", tree_deeper_than_path_max());
    auto r = run(app);
    // Every record was written (a failed one ends with status 2), the last
    // about 5700 bytes below the target directory.
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_TRUE(r.left.empty()) << "left behind: " << r.left.front();
    // What the launcher left is out of std::filesystem's reach as well; rm
    // walks it by descriptors.
    for (auto& left : r.left) (void)!std::system(("rm -rf '" + left.string() + "'").c_str());
}

}  // namespace
}  // namespace torvel::test
