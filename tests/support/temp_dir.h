// What every test folder shares: a private scratch directory and bytes that
// compress poorly.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace torvel::test {

namespace fs = std::filesystem;

// A private folder under the temporary directory ($TMPDIR), removed with
// everything in it; links are not followed, and what a test made
// inaccessible is opened up first.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// n bytes that zstd cannot shrink much, the same for the same seed.
std::string noise(size_t n, unsigned seed);

}  // namespace torvel::test
