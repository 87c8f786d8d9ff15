/*
 * Tests expand_spec, which turns a pattern holding brace-delimited keys into a path written into a
 * buffer of given capacity. Key values come from environment variables and from the running
 * program's own path. A table of cases runs against base_env, which fixes every variable a key may
 * read, with each case's own overrides applied on top. ScopedEnv puts the previous environment
 * back after each case. Cases that must end the process run in a death-test child.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <string>

#include "paths/expand.h"
#include "paths/self_path.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Sets the variables a case names (nullopt unsets) and restores them after.
class ScopedEnv {
public:
    // Each old value is saved before it is overwritten; a variable that was unset is saved as
    // nullopt, so the destructor unsets it again.
    explicit ScopedEnv(const Env& env) {
        for (auto& [name, value] : env) {
            const char* old = getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) set(name, value);
    }

private:
    // A value of nullopt means the variable is removed rather than set to empty.
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    Env saved_;
};

// Every variable a key may read, fixed, so that no case depends on the
// environment the tests run in.
Env base_env() {
    return {{"TMPDIR", std::nullopt},
            {"TORVEL_ONEFILE_PARENT", "4242"},
            {"TORVEL_ONEFILE_START", "1700000000_5"},
            {"HOME", "/home/u"},
            {"XDG_CACHE_HOME", std::nullopt}};
}

struct ExpandCase {
    const char* name;
    const char* pattern;
    size_t capacity;
    Env env;       // on top of base_env()
    bool ok;
    std::string expected;  // compared only when ok
};

std::string self() { return self_path(); }
std::string self_dir() {
    std::string s = self();
    auto slash = s.rfind('/');
    // For example, "/usr/bin/t" gives "/usr/bin" and "/t" gives "/", never an empty string.
    return slash == 0 ? "/" : s.substr(0, slash);
}

class Expand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, Case) {
    const auto& c = GetParam();
    Env env = base_env();
    for (auto& [k, v] : c.env) env[k] = v;
    ScopedEnv scoped(env);
    // The buffer starts filled with 0x7f, so a result is only correct if expand_spec wrote its own
    // terminator. The comparison reads up to the first NUL.
    std::string out(c.capacity, '\x7f');
    bool ok = expand_spec(out.data(), c.pattern, c.capacity);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(std::string(out.c_str()), c.expected);
    }
}

const size_t CAP = 4096;

INSTANTIATE_TEST_SUITE_P(
    Table, Expand,
    ::testing::Values(
        ExpandCase{"worked_example", "{TEMP}/onefile_{PID}_{TIME}", CAP, {}, true, "/tmp/onefile_4242_1700000000_5"},
        ExpandCase{"worked_tmpdir_trailing", "{TEMP}/onefile_{PID}_{TIME}", CAP, {{"TMPDIR", "/var/tmp/"}}, true,
                   "/var/tmp/onefile_4242_1700000000_5"},
        ExpandCase{"worked_tmpdir_empty", "{TEMP}/onefile_{PID}_{TIME}", CAP, {{"TMPDIR", ""}}, true,
                   "/onefile_4242_1700000000_5"},
        ExpandCase{"worked_tmpdir_root", "{TEMP}/onefile_{PID}_{TIME}", CAP, {{"TMPDIR", "/"}}, true,
                   "/onefile_4242_1700000000_5"},
        ExpandCase{"empty_spec", "", CAP, {}, true, ""},
        ExpandCase{"literal_fits", "abcd", 5, {}, true, "abcd"},
        ExpandCase{"literal_too_long", "abcde", 5, {}, false, ""},
        ExpandCase{"temp_capacity_5", "{TEMP}", 5, {}, true, "/tmp"},
        ExpandCase{"lower_case_key", "{temp}", CAP, {}, true, "/tmp"},
        ExpandCase{"mixed_case_key", "{Temp}", CAP, {}, true, "/tmp"},
        ExpandCase{"prefix_key", "{TEMPX}", CAP, {}, false, ""},
        ExpandCase{"blank_in_key", "{ TEMP}", CAP, {}, false, ""},
        ExpandCase{"empty_key", "{}", CAP, {}, false, ""},
        ExpandCase{"close_without_open", "a}", CAP, {}, false, ""},
        ExpandCase{"close_after_key", "{TEMP}}", CAP, {}, false, ""},
        ExpandCase{"second_open_restarts", "{X{TEMP}", CAP, {}, true, "/tmp"},
        ExpandCase{"open_key_at_end", "/a{TEMP", CAP, {}, true, "/a"},
        ExpandCase{"tmpdir_trailing_slash", "{TEMP}", CAP, {{"TMPDIR", "/var/tmp/"}}, true, "/var/tmp"},
        ExpandCase{"tmpdir_only_slashes", "{TEMP}", CAP, {{"TMPDIR", "//"}}, true, ""},
        ExpandCase{"trim_literal_before_empty", "a/{TEMP}", CAP, {{"TMPDIR", ""}}, true, "a"},
        ExpandCase{"trim_before_following_literal", "{TEMP}x", CAP, {{"TMPDIR", "/t/"}}, true, "/tx"},
        ExpandCase{"pid_leading_zeros", "{PID}", CAP, {{"TORVEL_ONEFILE_PARENT", "0042"}}, true, "0042"},
        ExpandCase{"start_empty", "a{TIME}b", CAP, {{"TORVEL_ONEFILE_START", ""}}, true, "ab"},
        ExpandCase{"start_not_examined", "{TIME}", CAP, {{"TORVEL_ONEFILE_START", "x/y"}}, true, "x/y"},
        ExpandCase{"cache_relative_ignored", "{CACHE_DIR}", CAP, {{"XDG_CACHE_HOME", "cache"}}, true,
                   "/home/u/.cache"},
        ExpandCase{"cache_absolute", "{CACHE_DIR}", CAP, {{"XDG_CACHE_HOME", "/c/"}}, true, "/c"},
        ExpandCase{"cache_empty", "{CACHE_DIR}", CAP, {{"XDG_CACHE_HOME", ""}}, true, "/home/u/.cache"},
        ExpandCase{"home_trailing", "{HOME}", CAP, {{"HOME", "/home/u/"}}, true, "/home/u"},
        ExpandCase{"cache_home_trailing", "{CACHE_DIR}", CAP, {{"HOME", "/home/u/"}}, true, "/home/u/.cache"},
        ExpandCase{"home_empty", "x/{HOME}", CAP, {{"HOME", ""}}, true, "x"},
        ExpandCase{"nested_in_literals", "a{TEMP}/b/{PID}", CAP, {}, true, "a/tmp/b/4242"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ExpandKeyLength, LongNamesFail) {
    ScopedEnv env(base_env());
    char out[4096];
    // The lengths lie below, at and well above 1024, and every one of them is expected to fail.
    for (size_t length : {1023u, 1024u, 3000u}) {
        std::string pattern = "{" + std::string(length, 'A') + "}";
        EXPECT_FALSE(expand_spec(out, pattern.c_str(), sizeof out)) << length;
    }
    // A long unknown name that is dropped at the end of the pattern is harmless.
    std::string open = "x{" + std::string(3000, 'A');
    EXPECT_FALSE(expand_spec(out, open.c_str(), sizeof out));
}

TEST(ExpandProgram, Keys) {
    ScopedEnv env(base_env());
    char out[4096];
    ASSERT_TRUE(expand_spec(out, "{PROGRAM}", sizeof out));
    // PROGRAM is compared with self_path(), the same source the expansion is expected to use.
    EXPECT_EQ(std::string(out), self());
    ASSERT_TRUE(expand_spec(out, "{PROGRAM_DIR}", sizeof out));
    EXPECT_EQ(std::string(out), self_dir());
    ASSERT_TRUE(expand_spec(out, "x{PROGRAM_DIR}/y", sizeof out));
    EXPECT_EQ(std::string(out), "x" + self_dir() + "/y");
    // The test binary has no ".bin" suffix: PROGRAM_BASE is the path itself.
    ASSERT_TRUE(expand_spec(out, "{PROGRAM_BASE}", sizeof out));
    EXPECT_EQ(std::string(out), self());
}

TEST(ExpandClock, PublishesAndReusesTheStamp) {
    Env env = base_env();
    // With no stamp in the environment, the first {TIME} has to make one.
    env["TORVEL_ONEFILE_START"] = std::nullopt;
    ScopedEnv scoped(env);
    char first[4096], second[4096];
    ASSERT_TRUE(expand_spec(first, "{TIME}", sizeof first));
    // The format is two decimal numbers joined by '_', neither with a leading zero.
    EXPECT_TRUE(std::regex_match(first, std::regex("[1-9][0-9]*_(0|[1-9][0-9]*)"))) << first;
    // The new stamp is published in the environment. The second call, spelled in lower case,
    // therefore reuses it rather than making a new one. ScopedEnv unsets it again afterwards.
    const char* published = getenv("TORVEL_ONEFILE_START");
    ASSERT_NE(published, nullptr);
    EXPECT_STREQ(published, first);
    ASSERT_TRUE(expand_spec(second, "{time}", sizeof second));
    EXPECT_STREQ(first, second);
}

TEST(ExpandHome, FallsBackToThePasswordDatabase) {
    Env env = base_env();
    env["HOME"] = std::nullopt;
    ScopedEnv scoped(env);
    char out[4096];
    ASSERT_TRUE(expand_spec(out, "{HOME}", sizeof out));
    // Only non-emptiness is checked, since the password database entry differs from machine to
    // machine.
    EXPECT_FALSE(std::string(out).empty());
}

struct AbortCase {
    const char* name;
    const char* pattern;
    size_t capacity;
    Env env;
};

class ExpandAborts : public ::testing::TestWithParam<AbortCase> {};

TEST_P(ExpandAborts, EndsBySigabrt) {
    const auto& c = GetParam();
    Env env = base_env();
    for (auto& [k, v] : c.env) env[k] = v;
    // ScopedEnv is created inside the child, so the parent's environment is never changed.
    // _exit(0) makes a call that returns end with code 0, which fails the SIGABRT expectation.
    EXPECT_EXIT(
        {
            ScopedEnv scoped(env);
            std::string out(c.capacity, '\0');
            expand_spec(out.data(), c.pattern, c.capacity);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExpandAborts,
    ::testing::Values(AbortCase{"temp_capacity_4", "{TEMP}", 4, {}},
                      AbortCase{"parent_letter", "{PID}", 4096, {{"TORVEL_ONEFILE_PARENT", "12a"}}},
                      AbortCase{"parent_sign", "{PID}", 4096, {{"TORVEL_ONEFILE_PARENT", "-5"}}},
                      AbortCase{"parent_blank", "{PID}", 4096, {{"TORVEL_ONEFILE_PARENT", " 1"}}},
                      AbortCase{"parent_empty", "{PID}", 4096, {{"TORVEL_ONEFILE_PARENT", ""}}},
                      AbortCase{"time_too_long", "{TIME}", 8, {}},
                      AbortCase{"program_too_long", "{PROGRAM}", 3, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
