/*
 * Creates a unique scratch directory, removes it on destruction after granting owner permissions
 * to every non-link entry, and yields repeatable xorshift bytes per seed.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cstdint>
#include <stdexcept>

namespace torvel::test {

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "torvel-test-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so the buffer must be writable.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::string noise(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // Adding one keeps seed 0 from a zero state, which xorshift never leaves.
    uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace torvel::test
