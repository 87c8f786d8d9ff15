// The identity frame as the tool reads and checks it, SHA-256 itself, and
// the choice of the cache base.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>

#include "common/layout.h"
#include "packer/sha256.h"
#include "paths/cache_dir.h"
#include "tests/cache/support.h"

namespace torvel::test {
namespace {

// Each known answer is hashed in pieces of 1, 63, 64 and 1000 bytes, so input split below, at and
// above the 64-byte block takes different paths through update; hex_prefix with 32 gives all 32
// digest bytes as 64 hex digits.
TEST(Sha256, KnownAnswersWhateverThePieces) {
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}}) {
            pack::Sha256 sha;
            for (size_t at = 0; at < c.input.size(); at += piece)
                sha.update(c.input.data() + at, std::min(piece, c.input.size() - at));
            EXPECT_EQ(pack::hex_prefix(sha.finish(), 32), c.digest) << c.input.size() << " bytes, pieces of " << piece;
        }
    }
}

// verify: the identity must match the entry stream and name its first record.
TEST_F(CacheTest, VerifyChecksTheIdentityAgainstTheContents) {
    // The expected messages below show the probe as the stream's first record, ahead of data.txt.
    const auto entries = probe_then({{"data.txt", 0, "", "data"}});
    const std::string stream = pack::encode_entry_stream(entries);
    const std::string id = pack::identity_of(stream);
    const std::string frame = pack::compress_frame(stream, 1);
    const std::string stub = launcher_stub();
    struct Case {
        const char* what;
        std::string identity;
        std::string expected;  // in standard output (OK) or standard error
        int code;
    } cases[] = {
        {"matching", pack::encode_identity_frame(id, "app", "probe"), "cached as app, version " + id, 0},
        {"another id", pack::encode_identity_frame(std::string(32, '0'), "app", "probe"),
         "identity 00000000000000000000000000000000 does not match the contents (their identity is " + id + ")", 1},
        {"another entry", pack::encode_identity_frame(id, "app", "data.txt"),
         "identity names the program entry \"data.txt\", the first record is \"probe\"", 1},
        {"a name that is no directory name", pack::encode_identity_frame(id, "..", "probe"),
         "identity frame: name \"..\" cannot be a directory name", 1},
        {"uppercase id", pack::encode_identity_frame(std::string(32, 'A'), "app", "probe"), "is not 32 lowercase hex", 1},
    };
    for (const auto& c : cases) {
        const fs::path file = scratch / "crafted.bin";
        // Each case is the launcher stub followed by a crafted identity frame and the real
        // compressed stream, written as an executable for verify to read.
        pack::write_executable(file, pack::attach(stub, c.identity + frame));
        auto r = tool({"verify", file.string()});
        EXPECT_EQ(r.code(), c.code) << c.what << ": " << r.err;
        // Success is looked for in standard output and failures in standard error, each as a
        // substring.
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.expected), std::string::npos) << c.what << ": " << r.out << r.err;
    }
    const fs::path plain = make_app(scratch / "plain.bin", entries);
    // An app made by make_app is listed with "cache": null.
    EXPECT_NE(tool({"list", "--json", plain.string()}).out.find("\"cache\": null\n"), std::string::npos);
}

// Saves whichever of the three variables are set; TearDown unsets all three and restores only the
// saved ones, so a variable that was unset before the test is unset again after it.
class CacheBase : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"TORVEL_ONEFILE_CACHE", "XDG_CACHE_HOME", "HOME"})
            if (const char* v = getenv(name)) saved.emplace_back(name, v);
    }
    void TearDown() override {
        for (const char* name : {"TORVEL_ONEFILE_CACHE", "XDG_CACHE_HOME", "HOME"}) unsetenv(name);
        for (auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved;
};

// The rows show trailing slashes trimmed; a relative or empty setting skipped for the next source;
// "torvel-onefile" appended to XDG_CACHE_HOME and ".cache/torvel-onefile" to HOME; an empty or
// unset HOME replaced by the passwd home; a relative HOME or "/" as the explicit base giving no
// base at all.
TEST_F(CacheBase, ChosenFromTheEnvironment) {
    const struct passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    const std::string user_cache = std::string(user->pw_dir) + "/.cache/torvel-onefile";
    using V = std::optional<std::string>;
    const struct {
        V explicit_base, xdg, home;
        V expected;  // nullopt: no base
    } cases[] = {
        {"/c//", "/x", "/h", "/c"},
        {"relative", "/x/", "/h", "/x/torvel-onefile"},
        {std::nullopt, "relative", "/h/", "/h/.cache/torvel-onefile"},
        {"", "", "/h", "/h/.cache/torvel-onefile"},
        {std::nullopt, std::nullopt, "", user_cache},
        {std::nullopt, std::nullopt, std::nullopt, user_cache},
        {std::nullopt, std::nullopt, "relative", std::nullopt},
        {"/", std::nullopt, "/h", std::nullopt},
    };
    for (const auto& c : cases) {
        auto set = [](const char* name, const V& v) { v ? setenv(name, v->c_str(), 1) : unsetenv(name); };
        set("TORVEL_ONEFILE_CACHE", c.explicit_base);
        set("XDG_CACHE_HOME", c.xdg);
        set("HOME", c.home);
        char out[layout::PATH_CAPACITY];
        bool found = cache_base_path(out, sizeof out);
        // A false return is compared as nullopt, so "no base" rows expect found to be false.
        EXPECT_EQ(found ? V(out) : std::nullopt, c.expected)
            << c.explicit_base.value_or("(unset)") << " " << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
    // "/long/enough" needs 13 bytes with its terminator, more than 8, so the call must report
    // failure instead of returning a cut path.
    setenv("TORVEL_ONEFILE_CACHE", "/long/enough", 1);
    char small[8];
    EXPECT_FALSE(cache_base_path(small, sizeof small));
}

}  // namespace
}  // namespace torvel::test
