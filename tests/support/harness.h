// Running packed executables as processes: build one from records, run it
// with chosen arguments and environment, and collect what it printed, how it
// ended and what it left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packer/attached.h"
#include "tests/support/temp_dir.h"

namespace torvel::test {

using pack::MemoryEntry;

std::string launcher_stub();   // build/torvel-launcher
std::string probe_program();   // the probe's bytes, to be carried as a record
fs::path probe_path();
fs::path tool_path();          // build/torvel-onefile

// The probe as the program entry, then `more`.
std::vector<MemoryEntry> probe_then(std::vector<MemoryEntry> more = {});

// Writes stub + header + frame(entry stream) + trailer to `file`.
fs::path make_app(const fs::path& file, std::span<const MemoryEntry> entries);

struct RunOptions {
    std::vector<std::string> args;                            // after argv[0]
    std::optional<std::string> argv0;                         // default: the path run
    std::map<std::string, std::optional<std::string>> env;    // set, or unset with nullopt
    std::optional<fs::path> tmpdir;                           // TMPDIR; default a fresh one per run
    mode_t umask = 022;
    bool no_argv = false;                                     // start with an empty argument vector
    fs::path cwd;                                             // empty: inherit
    bool allow_core = false;                                  // RLIMIT_CORE unlimited for the launcher
    std::string env_own_pid;                                  // a variable set to the launcher's own pid
    std::function<void()> before_exec;                        // runs in the child, pid = launcher's pid
};

struct RunResult {
    int wait_status = 0;
    std::string out, err;
    fs::path tmpdir;
    std::vector<fs::path> left;   // onefile_* directories in tmpdir after the run

    bool exited() const;
    int code() const;       // exit code, or -1
    int signal() const;     // terminating signal, or 0
    // The lines of the probe's report that start with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) const;
    std::string value(const std::string& key) const;  // "key=value" line
};

class Process {
public:
    Process(const fs::path& exe, const RunOptions& options);
    ~Process();
    pid_t pid() const { return pid_; }
    RunResult wait();

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    RunResult result_;
    std::optional<TempDir> own_tmp_;
};

RunResult run(const fs::path& exe, const RunOptions& options = {});

// Directories named onefile_* directly under `dir`.
std::vector<fs::path> leftovers(const fs::path& dir);

// Waits until `path` exists, up to `seconds`; false on timeout.
bool wait_for_file(const fs::path& path, double seconds);

}  // namespace torvel::test
