// What the fault tests share: a private mount namespace with small tmpfs
// mounts, a wait that detects a hang, and content zstd cannot shrink much.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/harness.h"

namespace torvel::test {

// Moves this test process into a mount namespace of its own, so that its
// mounts vanish with it even when the test dies half-way. An empty result
// means done; otherwise the reason it cannot be done (not root, no
// CAP_SYS_ADMIN).
std::optional<std::string> enter_private_mount_namespace();

// A tmpfs mounted for the duration of a test (inside the private namespace).
class Tmpfs {
public:
    Tmpfs(unsigned long flags, const std::string& options);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return dir_.path(); }
    // Remounts read-only (a tmpfs must be mounted writable to be filled).
    bool remount_read_only();

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// Waits for the process; when it has not ended `seconds` after the call, it
// is killed and *hung set: a hang, not a slow run.
RunResult wait_or_kill(Process& process, double seconds, bool* hung);

// True when a process with this id exists (a zombie counts).
bool process_exists(pid_t pid);

}  // namespace torvel::test
