/*
 * Helpers that run the packer binary as a child process and collect its exit status, stdout and
 * stderr through files in a private scratch folder. They also write files with exact modes,
 * snapshot a tree of files and links into a map for comparison, and list folder entries. fake_stub
 * supplies the image that crafted attached data is placed behind.
 */
#include "tests/packer/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace torvel::packer_test {

Outcome onefile(const std::vector<std::string>& args) {
    Scratch io;
    const std::string out_path = io / "out", err_path = io / "err";
    // The path of the binary is argv[0] and is also what execv runs.
    std::vector<std::string> argv_s{TORVEL_ONEFILE};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // execv needs non-const char*; the pointers stay valid because argv_s outlives the fork and
    // exec.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 means the redirections failed and 127 that exec failed; both show up as an ordinary
        // exit status.
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    Outcome r;
    // A child killed by a signal reports -1.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    // The files are read only after the child has exited, and io removes them when onefile
    // returns.
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

void write_file(const fs::path& path, const std::string& content, mode_t mode) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!f) throw std::runtime_error("cannot write " + path.string());
    }
    // chmod sets the exact mode, whatever the umask applied at creation.
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

TreeImage image_of(const fs::path& root) {
    TreeImage image;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(root).generic_string();
        struct stat st;
        // lstat, so links are recorded as links and not followed. Folders and other types are
        // skipped, so an empty folder leaves no trace in the image.
        if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("lstat " + name);
        // Links are stored as 'l' entries whose data is the link target.
        if (S_ISLNK(st.st_mode)) image[name] = Node{'l', false, fs::read_symlink(it->path()).string()};
        else if (S_ISREG(st.st_mode))
            image[name] = Node{'f', (st.st_mode & 0111) != 0, read_file(it->path())};
    }
    return image;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    // Order follows directory_iterator and is unspecified, so only lists of zero or one name
    // compare reliably.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

// The string is split after "\x7f" so the hex escape does not swallow the 'E'. The result is 64
// bytes: the ELF magic followed by 60 bytes of 0x01.
std::string fake_stub() { return std::string("\x7f" "ELF", 4) + std::string(60, '\x01'); }

}  // namespace torvel::packer_test
