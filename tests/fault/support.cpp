/*
 * Gives the fault tests their shared helpers: a private mount namespace, small tmpfs mounts, a
 * wait with a watchdog and a check that a process exists. Each Tmpfs first enters the namespace
 * and only then mounts on its own temporary directory, so its mounts stay out of the host. The
 * namespace step runs once per process, and every later Tmpfs reuses its result.
 */
#include "tests/fault/support.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace torvel::test {

std::optional<std::string> enter_private_mount_namespace() {
    // The static is initialised once, so unshare runs a single time; when it failed, every later
    // call returns that same first reason.
    static std::optional<std::string> result = []() -> std::optional<std::string> {
        if (geteuid() != 0) return "not running as root";
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        // Mounts made from here on must not propagate back to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private: ") + strerror(errno);
        return std::nullopt;
    }();
    return result;
}

Tmpfs::Tmpfs(unsigned long flags, const std::string& options) {
    if (auto why = enter_private_mount_namespace()) {
        why_ = *why;
        return;
    }
    // On failure the errno text is kept in why_, and the test skips with it.
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", flags, options.c_str()) == 0;
    if (!mounted_) why_ = std::string("mount tmpfs: ") + strerror(errno);
}

Tmpfs::~Tmpfs() {
    // MNT_DETACH unmounts even while something still uses the mount; the TempDir member is
    // destroyed only after this body has run.
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

bool Tmpfs::remount_read_only() {
    return mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

RunResult wait_or_kill(Process& process, double seconds, bool* hung) {
    std::atomic<bool> done{false};
    std::atomic<bool> killed{false};
    pid_t pid = process.pid();
    // The watchdog polls every 20 ms and sends SIGKILL only when the process has not ended in
    // time. It captures locals by reference, so it is joined before they go.
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done) {
            killed = true;
            kill(pid, SIGKILL);
        }
    });
    RunResult result = process.wait();
    done = true;
    watchdog.join();
    *hung = killed;
    return result;
}

// Signal 0 only checks existence; EPERM means the process exists but belongs to another user.
bool process_exists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace torvel::test
