// Concurrent and interrupted first runs, damaged or foreign cache
// directories, and bases that cannot be written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "paths/cache_dir.h"
#include "tests/cache/support.h"

namespace torvel::test {
namespace {

// True when cache_entry_kind classifies the leaf name as CACHE_LEFTOVER; the tests use it to find,
// age and count what interrupted runs left in the name directory.
bool is_leftover(const std::string& leaf) { return cache_entry_kind(leaf.c_str()) == CACHE_LEFTOVER; }

TEST_F(CacheTest, TwentyConcurrentFirstRunsPublishOneVersion) {
    // 4 << 20 is 4194304 bytes of noise from seed 7 in the data file.
    const fs::path app = pack(noise(4 << 20, 7));
    std::vector<std::unique_ptr<Process>> runs;
    TempDir tmp;
    // All twenty processes are constructed before any is waited for, so their first runs overlap
    // on the same empty cache and the same TMPDIR.
    for (int i = 0; i < 20; ++i)
        runs.push_back(std::make_unique<Process>(
            app, RunOptions{.env = {{"TORVEL_ONEFILE_CACHE", cache.string()}}, .tmpdir = tmp.path()}));
    std::set<std::string> ids;
    for (auto& p : runs) {
        auto r = p->wait();
        EXPECT_EQ(r.code(), 0) << r.err;
        EXPECT_EQ(r.err, "");
        ids.insert(id_of(r));
    }
    // The set collapses repeats, so a size of one means every run reported its probe inside the
    // same <id> directory.
    EXPECT_EQ(ids.size(), 1u);
    // entries() sorts and leaves out ".pending" marks, so this says nothing but the .swept entry
    // and the one version remains; no run that lost the race left a tree beside it.
    EXPECT_EQ(entries(), (std::vector<std::string>{".swept", *ids.begin()}));
    EXPECT_TRUE(leftovers(tmp.path()).empty());
}

// kill -9 at moments spread over a first run (unpacking, publishing,
// starting), then a normal run: it runs the complete tree, and what the
// killed runs left is removed by the clean-up.
TEST_F(CacheTest, AFirstRunKilledAtAnyMomentLeavesTheNextRunCorrect) {
    const std::string data = noise(24 << 20, 3);
    const fs::path app = pack(data);
    // Fixed seed 12, so the six kill delays are the same every time the test runs.
    std::mt19937 random(12);
    for (int round = 0; round < 6; ++round) {
        // Each round begins with no cache at all, so the killed run is always a first run.
        fs::remove_all(cache);
        Process p(app, {.env = {{"TORVEL_ONEFILE_CACHE", cache.string()}}});
        // random() % 150000 gives 0 to 149999 microseconds between start and SIGKILL.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
        ::kill(p.pid(), SIGKILL);
        // Reaps the killed launcher before the normal run starts.
        p.wait();

        auto r = start(app);
        ASSERT_EQ(r.code(), 0) << r.err;
        // The data file in the tree the normal run reports has the full packed size, 24 << 20 =
        // 25165824 bytes.
        EXPECT_EQ(fs::file_size(fs::path(r.value("root")) / "data.txt"), data.size());
        for (const auto& leaf : entries())
            if (is_leftover(leaf)) age(name_dir() / leaf, 2 * 3600);
        auto clean = tool({"cache", "clean"});
        EXPECT_EQ(clean.code(), 0) << clean.err;
        // The round number tells which kill delay left something behind.
        EXPECT_EQ(entries(), (std::vector<std::string>{".swept", id_of(r)})) << "round " << round;
    }
}

// One way to spoil a published version. apply gets the version directory and a free path to move
// things to; root_only cases are skipped without root; warning is compared with "ID" replaced by
// the version id.
struct Damage {
    const char* what;
    std::function<void(const fs::path& version, const fs::path& elsewhere)> apply;
    bool root_only;
    std::string warning;  // after "Warning, cache directory '"; empty: none, the version is unpacked afresh
};

TEST_F(CacheTest, ADamagedOrForeignVersionIsNeverRunFrom) {
    const Damage cases[] = {
        {"program entry removed", [](const fs::path& v, const fs::path&) { fs::remove(v / "probe"); }, false, ""},
        {"program entry not executable", [](const fs::path& v, const fs::path&) { ::chmod((v / "probe").c_str(), 0644); },
         false, ""},
        {"version group-writable", [](const fs::path& v, const fs::path&) { ::chmod(v.c_str(), 0770); }, false,
         "app/ID' is writable by group or others (mode 0770)"},
        {"version owned by another user", [](const fs::path& v, const fs::path&) { ASSERT_EQ(::chown(v.c_str(), 65534, 65534), 0); },
         true, "app/ID' is owned by user 65534, not 0"},
        {"name a symbolic link to elsewhere",
         [](const fs::path& v, const fs::path& elsewhere) {
             // The whole name directory moves away and a link to it takes its place, so the
             // version is reached through "app" as a link.
             fs::rename(v.parent_path(), elsewhere);
             fs::create_directory_symlink(elsewhere, v.parent_path());
         },
         false, "app' is a symbolic link"},
        {"version a symbolic link",
         [](const fs::path& v, const fs::path& elsewhere) {
             // Only the version directory is moved and replaced by a link; the name directory
             // stays real.
             fs::rename(v, elsewhere);
             fs::create_directory_symlink(elsewhere, v);
         },
         false, "app/ID' is a symbolic link"},
    };
    const fs::path app = pack("damage");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A root-only case is reported on standard output and skipped instead of failing.
        if (c.root_only && ::geteuid() != 0) {
            std::cout << "skipped '" << c.what << "': needs root to give a directory to another user\n";
            continue;
        }
        // Each case starts from an empty cache and no "elsewhere", so damage from the case before
        // cannot carry over.
        fs::remove_all(cache);
        fs::remove_all(scratch / "elsewhere");
        auto first = start(app);
        ASSERT_EQ(first.code(), 0) << first.err;
        const std::string id = id_of(first);
        const fs::path version = name_dir() / id;
        c.apply(version, scratch / "elsewhere");
        // Read from the first run's output, so the damage just applied does not affect it.
        const std::string before = first.value("self");

        auto r = start(app);
        EXPECT_EQ(r.code(), 0) << r.err;
        // The fallback's temporary directory is removed too: nothing remains under TMPDIR.
        EXPECT_TRUE(r.left.empty());
        // No warning expected: the version is repaired silently at the same path, with the full
        // two-entry tree and no leftovers beside it.
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.value("self"), before) << "unpacked afresh into the same place";
            EXPECT_EQ(r.lines("tree ").size(), 2u) << r.out;
            for (const auto& leaf : entries()) EXPECT_FALSE(is_leftover(leaf)) << leaf;
        } else {
            std::string warning = c.warning;
            // E.g. "app/ID' is a symbolic link" becomes "app/<the version id>' is a symbolic
            // link".
            if (auto at = warning.find("ID"); at != std::string::npos) warning.replace(at, 2, id);
            EXPECT_EQ(r.err, "Warning, cache directory '" + cache.string() + "/" + warning +
                                 "; unpacking into a temporary directory instead.\n");
            // The fallback ran from an onefile_ directory under the run's own TMPDIR.
            EXPECT_TRUE(r.value("self").starts_with(r.tmpdir.string() + "/onefile_")) << r.value("self");
            EXPECT_EQ(r.lines("tree ").size(), 2u) << r.out;
        }
    }
}

// A version that a run still holds is never moved, even when this run finds
// it damaged: the judgement may rest on what this run cannot see, and the
// other run's program may be using the tree. This run runs from a private
// copy of its own, which it removes.
TEST_F(CacheTest, ADamagedVersionInUseStaysWhereItIs) {
    const fs::path app = pack("in use");
    auto first = start(app);
    ASSERT_EQ(first.code(), 0) << first.err;
    const fs::path version = name_dir() / id_of(first);
    ::chmod((version / "probe").c_str(), 0644);
    // The inode is kept to tell whether the directory at this path was replaced.
    struct stat before;
    ASSERT_EQ(::stat(version.c_str(), &before), 0);
    int held = ::open(version.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH), 0);  // as a running version holds it

    auto r = start(app);
    ::close(held);
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.lines("tree ").size(), 2u) << r.out;
    // The run must have used a tree outside the damaged version.
    EXPECT_NE(fs::path(r.value("self")).parent_path(), version) << "ran from the damaged version";
    struct stat after;
    ASSERT_EQ(::stat(version.c_str(), &after), 0) << "the version in use was moved";
    // Same inode at the same path: the version was neither renamed away nor recreated.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The probe still exists: the damaged tree was left as it was.
    EXPECT_TRUE(fs::exists(version / "probe"));
    // The private copy is gone: no leftover in the name directory and nothing in TMPDIR.
    for (const auto& leaf : entries()) EXPECT_FALSE(is_leftover(leaf)) << leaf;
    EXPECT_TRUE(r.left.empty());
}

// Makes `dir` unusable for unpacking in a mount namespace of its own (as
// root): mounted read-only, mounted noexec, or a tmpfs too small for the tree.
// Without root only read-only, by taking away the write permission. Exits
// 125 when it cannot.
enum class Unusable { read_only, noexec, full };

// Returns a closure for RunOptions::before_exec that captures dir and how by value; every way it
// cannot make the damage ends in _exit(125), which the callers treat as a skip.
std::function<void()> make_unusable(const fs::path& dir, Unusable how) {
    return [dir, how] {
        // Without root only read_only can be made: mode 0500 leaves the owner read and search but
        // no write.
        if (::geteuid() != 0) {
            if (how != Unusable::read_only) _exit(125);
            ::chmod(dir.c_str(), 0500);
            return;
        }
        // A new mount namespace, with / made recursively private, keeps the mounts below inside
        // this process and the program it execs, so the test's own view of dir is unchanged.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(125);
        bool mounted = false;
        switch (how) {
            case Unusable::read_only:
                // A bind mount's flags change only by a remount, so the read-only bind takes two
                // calls.
                mounted = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                          ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
                break;
            case Unusable::noexec:
                // A tmpfs mounted noexec over dir: the tree can be written, but its program cannot
                // be executed from there.
                mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOEXEC, "mode=0700") == 0;
                break;
            case Unusable::full:
                // A 256 KiB tmpfs, smaller than the 1 << 20 = 1048576-byte data file the test
                // packs.
                mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700,size=256k") == 0;
                break;
        }
        if (!mounted) _exit(125);
    };
}

TEST_F(CacheTest, ABaseThatCannotTakeTheTreeMeansADefaultRun) {
    const fs::path app = pack(noise(1 << 20, 5));
    const struct {
        const char* what;
        Unusable how;
    } cases[] = {{"read-only", Unusable::read_only}, {"noexec", Unusable::noexec}, {"full", Unusable::full}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets the cache as an existing, empty directory of mode 0700.
        fs::create_directory(cache);
        ::chmod(cache.c_str(), 0700);
        auto r = start(app, {.before_exec = make_unusable(cache, c.how)});
        ::chmod(cache.c_str(), 0700);
        // Only make_unusable exits with 125 here.
        if (r.code() == 125) {
            std::cout << "skipped '" << c.what << "': cannot mount here (needs root)\n";
            continue;
        }
        ASSERT_EQ(r.code(), 0) << r.err;
        EXPECT_EQ(r.err, "") << "the fallback is silent";
        EXPECT_TRUE(r.value("self").starts_with(r.tmpdir.string() + "/onefile_")) << r.value("self");
        EXPECT_EQ(r.lines("tree ").size(), 2u);
        EXPECT_TRUE(r.left.empty()) << "nothing left in TMPDIR";
        // Nothing partial is left in the base; with root, the mounts existed only in the child's
        // namespace.
        EXPECT_TRUE(fs::is_empty(cache));
    }
}

// A read-only base that already holds the version (a cache baked into an
// image) is a hit.
TEST_F(CacheTest, AReadOnlyBaseThatHoldsTheVersionIsAHit) {
    const fs::path app = pack("read-only");
    auto filled = start(app);
    ASSERT_EQ(filled.code(), 0) << filled.err;
    // The modification time of the version after the filling run, compared below.
    const auto used = fs::last_write_time(name_dir() / id_of(filled));
    auto hit = start(app, {.before_exec = make_unusable(cache, Unusable::read_only)});
    ::chmod(cache.c_str(), 0700);
    ASSERT_EQ(hit.code(), 0) << hit.err;
    EXPECT_EQ(hit.err, "");
    // Same self path as the filling run: it ran from the cached tree.
    EXPECT_EQ(hit.value("self"), filled.value("self"));
    // Checked only as root: without root only the base loses its write bit, while the version
    // directory beneath it stays writable.
    if (::geteuid() == 0) {
        EXPECT_EQ(fs::last_write_time(name_dir() / id_of(filled)), used) << "no use recorded";
    }
}

// run, not start, which would add TORVEL_ONEFILE_CACHE; with a relative XDG_CACHE_HOME and HOME no
// base is chosen, and the run falls back to TMPDIR without a warning.
TEST_F(CacheTest, WithoutAHomeTheRunIsADefaultOne) {
    const fs::path app = pack("homeless");
    auto r = run(app, {.env = {{"TORVEL_ONEFILE_CACHE", std::nullopt},
                               {"XDG_CACHE_HOME", "relative/cache"},
                               {"HOME", "relative-home"}}});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.value("self").starts_with(r.tmpdir.string() + "/onefile_"));
    EXPECT_TRUE(r.left.empty());
}

}  // namespace
}  // namespace torvel::test

namespace torvel::test {
namespace {

// A launcher made setuid runs in secure-execution mode: the environment
// (which names the cache) is not to be trusted, so no cache is used.
TEST_F(CacheTest, ASetuidLauncherUsesNoCache) {
    // Making the launcher setuid and then running it as user 65534 both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a setuid launcher and run it as another user";
    const fs::path app = pack("secure");
    TempDir shared;
    ::chmod(shared.path().c_str(), 0755);
    const fs::path setuid_app = shared / "app.bin";
    fs::copy_file(app, setuid_app);
    // 04755 sets the setuid bit on a file that root owns.
    ASSERT_EQ(::chmod(setuid_app.c_str(), 04755), 0);
    // The child drops to gid and uid 65534 before exec, so the setuid launcher starts with a real
    // uid that differs from its effective one.
    auto r = start(setuid_app, {.before_exec = [] {
                                    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(125);
                                }});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_TRUE(r.value("self").find("/onefile_") != std::string::npos) << r.value("self");
    // The cache named in the environment must not even have been created.
    EXPECT_FALSE(fs::exists(cache)) << "a setuid run touched the cache the environment named";
}

}  // namespace
}  // namespace torvel::test
