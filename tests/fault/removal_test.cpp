// Removal of what was unpacked, for trees that are unusual but valid for the
// launcher: records written through links to directories can make real paths
// longer than any one path the launcher was given; a program leaves a
// read-only tree behind, or something that cannot be removed at all.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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

// Permissions do not stop root, so the launcher runs as nobody there.
constexpr uid_t NOBODY = 65534;

// A program that leaves a read-only tree in its directory (chmod -R a-w, Go's
// module cache) ends as it would run directly, and the tree goes with the
// rest.
TEST(Removal, AReadOnlyTreeTheProgramLeftIsRemoved) {
    TempDir dir, direct_tmp, packed_tmp;
    fs::create_directory(dir / "direct");
    fs::copy_file(probe_path(), dir / "direct" / "probe");
    auto app = make_app(dir / "app", probe_then());
    bool as_nobody = geteuid() == 0;
    if (as_nobody) {
        for (const fs::path& p : {dir.path(), dir / "direct", direct_tmp.path(), packed_tmp.path()})
            ASSERT_EQ(chown(p.c_str(), NOBODY, NOBODY), 0) << p;
    }
    auto drop = [as_nobody] {
        if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(125);
    };
    auto direct = run(dir / "direct" / "probe",
                      {.env = {{"PROBE_READONLY", "1"}}, .tmpdir = direct_tmp.path(), .before_exec = drop});
    auto packed = run(app, {.env = {{"PROBE_READONLY", "1"}}, .tmpdir = packed_tmp.path(), .before_exec = drop});
    ASSERT_EQ(direct.code(), 0) << direct.err;
    ASSERT_TRUE(fs::exists(dir / "direct" / "ro" / "a" / "b" / "h")) << "the probe made no read-only tree";
    EXPECT_EQ(packed.code(), direct.code());
    EXPECT_EQ(packed.err, direct.err);
    EXPECT_TRUE(packed.left.empty()) << "left behind: " << packed.left.front();
}

// Something the launcher cannot remove at all (an immutable file): the rest
// goes, one line names the directory, and the status is still the program's.
TEST(Removal, WhatCannotBeRemovedIsNamed) {
    TempDir dir, tmp;
    auto app = make_app(dir / "app", probe_then({{"data/keep", 0, "", "k"}, {"data/other", 0, "", "o"},
                                                 {"more/file", 0, "", "m"}}));
    Process p(app, {.env = {{"PROBE_READY", (dir / "ready").string()}, {"PROBE_SLEEP_MS", "300"}, {"PROBE_EXIT", "3"}},
                    .tmpdir = tmp.path()});
    ASSERT_TRUE(wait_for_file(dir / "ready", 20));
    auto target = leftovers(tmp.path()).at(0);
    std::string stuck = (target / "data" / "keep").string();
    int fd = open(stuck.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    auto r = p.wait();
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    if (!immutable) GTEST_SKIP() << "cannot make a file immutable here (needs root and a file system with chattr +i)";

    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(r.err, "Error, couldn't remove target directory '" + target.string() + "' completely.\n");
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(target)) left.push_back(e.path().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{(target / "data").string(), stuck}));
}

}  // namespace
}  // namespace torvel::test
