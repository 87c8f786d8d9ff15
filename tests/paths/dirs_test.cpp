/*
 * Tests make_dir_once, make_parent_dirs and remove_tree against a fresh temporary root per test.
 * make_dir_once creates a directory with mode 0700 and remembers each path it made or found, up to
 * MAX_CREATED_DIRS entries. Once a path is remembered, later calls for it report success without
 * touching the disk. Each test clears that memory in SetUp and TearDown, so paths from one test
 * cannot change what another sees. With umask 0, a directory's mode is exactly what the code asked
 * for.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths/dirs.h"

namespace fs = std::filesystem;

namespace {

class Dirs : public ::testing::Test {
protected:
    void SetUp() override {
        // The remembered paths outlive a single call, so they are cleared before each test starts.
        forget_created_dirs();
        std::string templ = (fs::temp_directory_path() / "torvel-dirs-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root = templ;
        // With umask 0 nothing is masked off, so mode_of shows the mode mkdir was given; TearDown
        // puts the old mask back.
        old_umask = umask(0);
    }
    void TearDown() override {
        umask(old_umask);
        forget_created_dirs();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string at(const std::string& rel) const { return (root / rel).string(); }
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        // Uses lstat so that a link is never followed. On failure it returns 0, which matches no
        // mode a test expects.
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static void touch(const std::string& path) { std::ofstream(path) << "x"; }

    fs::path root;
    mode_t old_umask = 0;
};

TEST_F(Dirs, MakeDirOnceCreatesWith0700AndRemembers) {
    std::string d = at("d");
    EXPECT_TRUE(make_dir_once(d.c_str()));
    EXPECT_EQ(mode_of(d), 0700u);
    // Remembered: removed behind its back, it is still reported and not made again.
    ASSERT_EQ(rmdir(d.c_str()), 0);
    EXPECT_TRUE(make_dir_once(d.c_str()));
    EXPECT_FALSE(fs::exists(d));
    // The same directory spelled with a trailing '/' is another string: looked up on disk.
    EXPECT_TRUE(make_dir_once((d + "/").c_str()));
    EXPECT_TRUE(fs::is_directory(d));
}

TEST_F(Dirs, MakeDirOnceAcceptsAnExistingFileAndRemembersIt) {
    std::string f = at("file");
    touch(f);
    // Something already at the path counts as success even when it is a regular file, and the path
    // is remembered as well.
    EXPECT_TRUE(make_dir_once(f.c_str()));
    ASSERT_EQ(unlink(f.c_str()), 0);
    EXPECT_TRUE(make_dir_once(f.c_str()));
    EXPECT_FALSE(fs::exists(f));
}

TEST_F(Dirs, MakeDirOnceFailsWithoutParentAndRemembersNothing) {
    std::string d = at("missing/d");
    EXPECT_FALSE(make_dir_once(d.c_str()));
    ASSERT_TRUE(make_dir_once(at("missing").c_str()));
    EXPECT_TRUE(make_dir_once(d.c_str()));  // tried on disk again, now with its parent
    EXPECT_TRUE(fs::is_directory(d));
}

TEST_F(Dirs, MakeDirOnceFailsOnADanglingLink) {
    std::string l = at("dangling");
    ASSERT_EQ(symlink(at("nowhere").c_str(), l.c_str()), 0);
    // A link whose target is missing is not accepted the way the regular file above is.
    EXPECT_FALSE(make_dir_once(l.c_str()));
}

TEST_F(Dirs, The1025thPathIsMadeButNotRemembered) {
    // Fills the memory completely with MAX_CREATED_DIRS distinct paths.
    for (int i = 0; i < MAX_CREATED_DIRS; ++i) ASSERT_TRUE(make_dir_once(at("d" + std::to_string(i)).c_str()));
    std::string last = at("last");
    EXPECT_TRUE(make_dir_once(last.c_str()));
    EXPECT_TRUE(fs::is_directory(last));
    ASSERT_EQ(rmdir(last.c_str()), 0);
    // Because it was not remembered, the removed directory is made again on disk.
    EXPECT_TRUE(make_dir_once(last.c_str()));
    EXPECT_TRUE(fs::is_directory(last)) << "an unremembered path is made again";
    // The earliest entry is still remembered, so filling the memory did not push older paths out.
    ASSERT_EQ(rmdir(at("d0").c_str()), 0);
    EXPECT_TRUE(make_dir_once(at("d0").c_str()));
    EXPECT_FALSE(fs::exists(at("d0"))) << "a remembered path is not";
}

TEST_F(Dirs, MakeParentDirsMakesEveryMissingAncestor) {
    std::string path = at("T/lib/x/y.so");
    // The last component is taken as a file name: the directory y.so is never created, only its
    // ancestors are.
    make_parent_dirs(path.c_str());
    for (const char* d : {"T", "T/lib", "T/lib/x"}) {
        EXPECT_TRUE(fs::is_directory(at(d))) << d;
        EXPECT_EQ(mode_of(at(d)), 0700u) << d;
    }
    EXPECT_FALSE(fs::exists(path));
    // All three are remembered now: removing them shows no later call touches the disk.
    fs::remove_all(at("T"));
    make_parent_dirs(at("T/lib/x/z.so").c_str());
    EXPECT_FALSE(fs::exists(at("T")));
}

TEST_F(Dirs, MakeParentDirsOfRelativeNames) {
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // "name" contains no '/', so nothing is made. In "a/b/", both a and a/b precede a '/', so both
    // are made.
    make_parent_dirs("name");
    make_parent_dirs("a/b/");
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(root)) found.push_back(e.path().filename());
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(found, std::vector<std::string>{"a"});
    EXPECT_TRUE(fs::is_directory(at("a/b")));
}

TEST_F(Dirs, MakeParentDirsOfAnOverlongPathAborts) {
    // A name of 4096 characters is longer than make_parent_dirs accepts, and it ends the process
    // with SIGABRT.
    std::string path(4096, 'a');
    EXPECT_EXIT(make_parent_dirs(path.c_str()), ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(Dirs, RemoveTreeRemovesEverythingWithoutFollowingLinks) {
    fs::create_directories(at("outside/keep"));
    touch(at("outside/keep/file"));
    fs::create_directories(at("t/sub/deeper"));
    // Names that begin with dots, such as "..." and "..x", must be removed like any other name;
    // only "." and ".." are skipped.
    for (const char* name : {"t/...", "t/.hidden", "t/..x", "t/sub/f", "t/sub/deeper/g"}) touch(at(name));
    // If this link were followed, outside/keep/file would be deleted; the check after the removal
    // shows that it survives.
    ASSERT_EQ(symlink(at("outside").c_str(), at("t/to-outside").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", at("t/sub/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("t/fifo").c_str(), 0600), 0);

    EXPECT_EQ(remove_tree(at("t").c_str()), 0);
    // symlink_status would still find a dangling link left behind, where exists() on the plain
    // path would not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("t"))));
    EXPECT_TRUE(fs::exists(at("outside/keep/file")));
}

TEST_F(Dirs, RemoveTreeOfAnEmptyDirectory) {
    fs::create_directory(at("empty"));
    EXPECT_EQ(remove_tree(at("empty").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("empty")));
}

TEST_F(Dirs, RemoveTreeRefusesWhatIsNotADirectory) {
    fs::create_directories(at("real/inside"));
    touch(at("real/inside/f"));
    touch(at("file"));
    ASSERT_EQ(symlink(at("real").c_str(), at("link").c_str()), 0);
    // A missing path, a regular file and a link to a directory each give -1, and none of them is
    // changed or followed.
    for (const char* name : {"missing", "file", "link"}) EXPECT_EQ(remove_tree(at(name).c_str()), -1) << name;
    EXPECT_TRUE(fs::exists(at("file")));
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_TRUE(fs::exists(at("real/inside/f")));
}

// The names a directory yields, in its own order.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

// An immutable file cannot be unlinked even by root. It is the first entry
// the walk meets, so that everything else comes after it: all of that goes,
// and only the directories that hold it stay.
TEST_F(Dirs, RemoveTreeGoesOnPastAFileThatCannotBeRemoved) {
    for (int d = 0; d < 4; ++d) {
        fs::create_directories(at("t/d" + std::to_string(d)));
        for (int f = 0; f < 8; ++f) touch(at("t/d" + std::to_string(d) + "/f" + std::to_string(f)));
    }
    // The first entry in readdir order is picked, so that the stuck file is the first thing
    // remove_tree meets.
    std::string stuck_dir = at("t/" + listing(at("t")).front());
    std::string stuck = stuck_dir + "/" + listing(stuck_dir).front();
    int fd = open(stuck.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The comma expression sets the flag only when reading the current flags succeeded.
    bool immutable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    close(fd);
    if (!immutable) GTEST_SKIP() << "cannot make a file immutable here (needs root and a file system with chattr +i)";

    int result = remove_tree(at("t").c_str());

    // The immutable flag is cleared again so that TearDown's remove_all can delete the rest of the
    // tree.
    fd = open(stuck.c_str(), O_RDONLY);
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);

    // The call reports -1 even though everything it could remove was removed.
    EXPECT_EQ(result, -1);
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(at("t"))) left.push_back(e.path().string());
    // Only the stuck directory and its stuck file remain: the other three directories, the other
    // seven files in its directory, and their contents are gone.
    EXPECT_EQ(left, (std::vector<std::string>{stuck_dir, stuck}));
}

}  // namespace
