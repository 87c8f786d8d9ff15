// The program entry of the end-to-end tests: it reports what it was given and
// what it sees, one fact a line, and then behaves as its environment asks.
//
//   PROBE_SLEEP_MS=n     sleep n ms before ending
//   PROBE_READY=path     create `path` once running (tests wait for it)
//   PROBE_ON_TERM=exit:N exit N on SIGTERM;  =ignore  ignore SIGTERM
//   PROBE_COUNT_SIGINT=1 count SIGINTs and print "sigint=<count>" at the end
//   PROBE_SIGNAL=N       end by signal N (after the report)
//   PROBE_EXIT=N         exit N (default 0)
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

static volatile sig_atomic_t sigint_count;
static volatile sig_atomic_t term_exit = -1;

static void on_sigint(int) { sigint_count = sigint_count + 1; }
static void on_sigterm(int) {
    if (term_exit >= 0) _exit(term_exit);
}

static unsigned long long fnv1a(const char* path) {
    unsigned long long h = 1469598103934665603ull;
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    int c;
    while ((c = getc(f)) != EOF) h = (h ^ (unsigned char)c) * 1099511628211ull;
    fclose(f);
    return h;
}

static void list_tree(const std::string& root, const std::string& rel, std::vector<std::string>& lines) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + r;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        char line[PATH_MAX * 2 + 128];
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX] = {};
            readlink(full.c_str(), target, sizeof target - 1);
            snprintf(line, sizeof line, "tree link %s -> %s", r.c_str(), target);
        } else if (S_ISDIR(st.st_mode)) {
            snprintf(line, sizeof line, "tree dir %04o %s", (unsigned)(st.st_mode & 07777), r.c_str());
            list_tree(root, r, lines);
        } else {
            snprintf(line, sizeof line, "tree file %04o %lld %016llx %s", (unsigned)(st.st_mode & 07777),
                     (long long)st.st_size, fnv1a(full.c_str()), r.c_str());
        }
        lines.push_back(line);
    }
    closedir(d);
}

int main(int argc, char** argv) {
    if (const char* on_term = getenv("PROBE_ON_TERM")) {
        if (strncmp(on_term, "exit:", 5) == 0) {
            term_exit = atoi(on_term + 5);
            signal(SIGTERM, on_sigterm);
        } else if (strcmp(on_term, "ignore") == 0) {
            signal(SIGTERM, SIG_IGN);
        }
    }
    if (getenv("PROBE_COUNT_SIGINT")) signal(SIGINT, on_sigint);

    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; ++i) printf("arg[%d]=%s\n", i, argv[i]);
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "TORVEL_", 7) == 0 || strncmp(*e, "LISTEN_PID=", 11) == 0) printf("env %s\n", *e);
    printf("pid=%d\nppid=%d\n", (int)getpid(), (int)getppid());

    std::string fds;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) {
            if (!fds.empty()) fds += ',';
            fds += std::to_string(fd);
        }
    printf("fds=%s\n", fds.c_str());

    char self[PATH_MAX] = {};
    readlink("/proc/self/exe", self, sizeof self - 1);
    std::string root = self;
    root = root.substr(0, root.rfind('/'));
    printf("self=%s\nroot=%s\n", self, root.c_str());
    std::vector<std::string> lines;
    list_tree(root, "", lines);
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines) printf("%s\n", l.c_str());
    fflush(stdout);

    if (const char* ready = getenv("PROBE_READY")) close(open(ready, O_CREAT | O_WRONLY, 0600));
    if (const char* ms = getenv("PROBE_SLEEP_MS")) {
        long left = atol(ms);
        // Sleeps in slices so that a counted signal does not cut the wait short.
        while (left > 0) {
            struct timespec slice = {0, 10 * 1000000L};
            nanosleep(&slice, nullptr);
            left -= 10;
        }
    }
    if (getenv("PROBE_COUNT_SIGINT")) printf("sigint=%d\n", (int)sigint_count);
    fflush(stdout);
    if (const char* sig = getenv("PROBE_SIGNAL")) {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        int s = atoi(sig);
        signal(s, SIG_DFL);
        raise(s);
    }
    const char* code = getenv("PROBE_EXIT");
    return code ? atoi(code) : 0;
}
