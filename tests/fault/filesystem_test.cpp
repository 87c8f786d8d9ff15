// The temporary directory misbehaves: full, out of inodes, read-only, a
// regular file, missing, mounted noexec. Each run must end with its one
// message and status 2 (or succeed) and leave no onefile_* directory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <functional>
#include <memory>
#include <regex>

#include "common/layout.h"
#include "tests/fault/support.h"

namespace torvel::test {
namespace {

// Members are destroyed in reverse order, so the tmpfs is unmounted before dir is removed.
struct Scene {
    TempDir dir;                  // the app and plain directories
    std::unique_ptr<Tmpfs> tmpfs;
    fs::path tmpdir;
};

// Prepares scene.tmpdir; returns a reason to skip, or "".
using Setup = std::function<std::string(Scene&)>;
using Check = std::function<void(const Scene&, const RunResult&)>;

// A payload of 0 adds no record; code is the expected exit status; check may be empty and then is
// skipped.
struct FsCase {
    const char* name;
    Setup setup;
    size_t payload;       // bytes of a second record
    int code;
    const char* err;      // regex the whole of stderr must match; %T is TMPDIR
    Check check;
};

// Captures by value, because the Setup is stored in the static table and runs later; a non-empty
// result means the case is skipped.
Setup mounted(unsigned long flags, std::string options, bool read_only = false) {
    return [=](Scene& s) -> std::string {
        s.tmpfs = std::make_unique<Tmpfs>(flags, options);
        if (!s.tmpfs->ok()) return "cannot mount a tmpfs (" + s.tmpfs->why() + ")";
        if (read_only && !s.tmpfs->remount_read_only()) return "cannot remount the tmpfs read-only";
        s.tmpdir = s.tmpfs->path();
        return "";
    };
}

// Puts a backslash before each regex metacharacter so the path matches literally: "/tmp/a.b"
// becomes "/tmp/a\.b".
std::string escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

const char* const OPEN_FAILED = "Error, failed to open '%T/onefile_[0-9]+_[0-9]+_[0-9]+/probe' for writing\\.\n";

// Every block free and the mount point empty means nothing the launcher wrote is still on the
// tmpfs.
void tmpfs_given_back(const Scene& s, const RunResult&) {
    struct statvfs st;
    ASSERT_EQ(statvfs(s.tmpdir.c_str(), &st), 0);
    EXPECT_EQ(st.f_bfree, st.f_blocks) << "blocks still in use on the tmpfs";
    EXPECT_TRUE(fs::is_empty(s.tmpdir));
}

// FullDisk asks for a payload of 8u << 20 = 8388608 bytes on a 2 MiB tmpfs, so unpacking must
// fail.
const FsCase cases[] = {
    {"FullDisk", mounted(0, "size=2m,mode=0777"), 8u << 20, 2,
     "Error, couldn't unpack file to target path\\.: No space left on device\n", tmpfs_given_back},
    {"NoInodeLeft", mounted(0, "size=8m,nr_inodes=2,mode=0777"), 0, 2, OPEN_FAILED, tmpfs_given_back},
    {"ReadOnly", mounted(0, "size=1m,mode=0777", true), 0, 2, OPEN_FAILED, tmpfs_given_back},
    {"RegularFile",
     [](Scene& s) {
         // TMPDIR names a regular file, and its check requires the content "keep" to be unchanged.
         s.tmpdir = s.dir / "file";
         pack::write_executable(s.tmpdir, "keep");
         return std::string();
     },
     0, 2, OPEN_FAILED,
     [](const Scene& s, const RunResult&) {
         EXPECT_EQ(pack::read_file(s.tmpdir), "keep");
         EXPECT_TRUE(fs::is_regular_file(s.tmpdir));
     }},
    {"MissingParentsAreMade",
     [](Scene& s) {
         // None of x/y/z exists yet; the case expects status 0, an empty stderr and a root under
         // the new directory.
         s.tmpdir = s.dir / "x" / "y" / "z";
         return std::string();
     },
     0, 0, "",
     [](const Scene& s, const RunResult& r) {
         EXPECT_TRUE(fs::is_directory(s.tmpdir));
         // rfind(prefix, 0) == 0 is a starts-with test.
         EXPECT_EQ(r.value("root").rfind(s.tmpdir.string() + "/onefile_", 0), 0u) << r.value("root");
     }},
    {"Noexec", mounted(MS_NOEXEC, "size=4m,mode=0777"), 0, 2,
     "Error, couldn't launch child \\(exec\\): Permission denied\n"
     "The temporary directory's file system does not allow programs to run \\(mounted noexec\\); "
     "set TMPDIR to a directory on another file system\\.\n",
     tmpfs_given_back},
};

class TemporaryDirectory : public testing::TestWithParam<FsCase> {};

TEST_P(TemporaryDirectory, FailsCleanlyOrSucceeds) {
    const FsCase& c = GetParam();
    Scene scene;
    if (std::string why = c.setup(scene); !why.empty()) GTEST_SKIP() << c.name << ": " << why;

    std::vector<MemoryEntry> more;
    // The payload record is filled with c.payload 'x' bytes and follows the probe's records.
    if (c.payload) more.push_back({"data/big", 0, "", std::string(c.payload, 'x')});
    auto app = make_app(scene.dir / "app", probe_then(std::move(more)));
    auto r = run(app, {.tmpdir = scene.tmpdir});

    EXPECT_EQ(r.code(), c.code) << r.err;
    // %T is replaced by the escaped TMPDIR before the whole of stderr is matched.
    std::string pattern = std::regex_replace(std::string(c.err), std::regex("%T"), escaped(scene.tmpdir.string()));
    EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << "stderr: " << r.err << "\nwanted: " << pattern;
    if (c.code != 0) {
        // "argc=" on stdout would show that the probe started, which a failing case must not
        // reach.
        EXPECT_EQ(r.out.find("argc="), std::string::npos) << "the program ran";
    }
    EXPECT_TRUE(r.left.empty()) << r.left.front();
    if (c.check) c.check(scene, r);
}

INSTANTIATE_TEST_SUITE_P(Faults, TemporaryDirectory, testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace torvel::test
