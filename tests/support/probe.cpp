// The program entry of the end-to-end tests: it reports what it was given and
// what it sees, one fact a line, and then behaves as its environment asks.
//
//   PROBE_SLEEP_MS=n     sleep n ms before ending
//   PROBE_READY=path     create `path` once running (tests wait for it)
//   PROBE_ON_TERM=exit:N exit N on SIGTERM;  =ignore  ignore SIGTERM
//   PROBE_COUNT_SIGINT=1 count SIGINTs and print "sigint=<count>" at the end
//   PROBE_SIGNAL=N       end by signal N (after the report)
//   PROBE_EXIT=N         exit N (default 0)
//   PROBE_REPORT=path    signal facts go to this file, one a line, written as
//                        they happen (so they survive a probe that is killed):
//                        "ignored=<list>" and "blocked=<list>" on entry, and
//                        "got <signal> <si_code>" for each signal caught
//   PROBE_CATCH=N,N,...  catch these signals and report them
//   PROBE_END_AFTER=n    stop sleeping once n signals were caught
//   PROBE_IGNORE=N,N,... ignore these signals
//   PROBE_STOP_SELF=N    once running, stop itself with signal N
//   PROBE_ORPHANS=n      leave n orphans that end 100 ms apart; at the end
//                        print "zombies=<count>" of the parent's children
//   PROBE_READONLY=1     leave a read-only tree "ro" in its own directory
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

static volatile sig_atomic_t sigint_count;
static volatile sig_atomic_t caught_count;
static int report_fd = -1;
static volatile sig_atomic_t term_exit = -1;

static void on_sigint(int) { sigint_count = sigint_count + 1; }
static void on_sigterm(int) {
    if (term_exit >= 0) _exit(term_exit);
}

// Formats with write(2) only: it runs inside a signal handler.
static void report_signal(int sig, siginfo_t* info, void*) {
    caught_count = caught_count + 1;
    if (report_fd < 0) return;
    char line[64];
    int n = 0;
    auto number = [&](long v) {
        char digits[24];
        int k = 0;
        bool negative = v < 0;
        if (negative) v = -v;
        do digits[k++] = (char)('0' + v % 10); while ((v /= 10) > 0);
        if (negative) line[n++] = '-';
        while (k > 0) line[n++] = digits[--k];
    };
    for (const char* p = "got "; *p; ++p) line[n++] = *p;
    number(sig);
    line[n++] = ' ';
    number(info->si_code);
    line[n++] = '\n';
    (void)!write(report_fd, line, (size_t)n);
}

static std::vector<int> signal_list(const char* text) {
    std::vector<int> list;
    for (const char* p = text; p && *p;) {
        list.push_back(atoi(p));
        p = strchr(p, ',');
        if (p) ++p;
    }
    return list;
}

static void report_line(const std::string& line) {
    if (report_fd >= 0) (void)!write(report_fd, (line + "\n").data(), line.size() + 1);
}

// What the probe was given: the signals ignored and blocked on entry.
static void report_entry_signals(void) {
    std::string ignored, blocked;
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ignored += (ignored.empty() ? "" : ",") + std::to_string(sig);
        if (sigismember(&mask, sig) == 1) blocked += (blocked.empty() ? "" : ",") + std::to_string(sig);
    }
    report_line("ignored=" + ignored);
    report_line("blocked=" + blocked);
}

// n processes whose parent has gone: they end 100 ms apart and are then
// collected by whoever inherited them.
static void leave_orphans(int n) {
    pid_t middle = fork();
    if (middle == 0) {
        for (int i = 1; i <= n; ++i) {
            if (fork() == 0) {
                usleep(i * 100 * 1000);
                _exit(0);
            }
        }
        _exit(0);
    }
    waitpid(middle, nullptr, 0);
}

// Zombies whose parent is our parent: orphans nobody collected.
static int count_zombies(void) {
    int count = 0;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) continue;
        char text[1024] = {};
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        const char* end = strrchr(text, ')');
        char state = 0;
        int ppid = 0;
        if (end && sscanf(end + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == getppid()) ++count;
    }
    closedir(d);
    return count;
}

// A tree as Go's module cache leaves it: directories 0555, files 0444, and
// one directory with no permission at all.
static void leave_readonly_tree(const std::string& root) {
    std::string ro = root + "/ro";
    for (const char* sub : {"", "/a", "/a/b", "/hidden"}) mkdir((ro + sub).c_str(), 0755);
    for (const char* file : {"/f", "/a/g", "/a/b/h", "/hidden/i"})
        close(open((ro + file).c_str(), O_CREAT | O_WRONLY, 0444));
    for (const char* sub : {"/a/b", "/a", ""}) chmod((ro + sub).c_str(), 0555);
    chmod((ro + "/hidden").c_str(), 0);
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
    if (const char* report = getenv("PROBE_REPORT")) {
        report_fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        report_entry_signals();
    }
    if (const char* on_term = getenv("PROBE_ON_TERM")) {
        if (strncmp(on_term, "exit:", 5) == 0) {
            term_exit = atoi(on_term + 5);
            signal(SIGTERM, on_sigterm);
        } else if (strcmp(on_term, "ignore") == 0) {
            signal(SIGTERM, SIG_IGN);
        }
    }
    if (getenv("PROBE_COUNT_SIGINT")) signal(SIGINT, on_sigint);
    for (int sig : signal_list(getenv("PROBE_IGNORE"))) signal(sig, SIG_IGN);
    for (int sig : signal_list(getenv("PROBE_CATCH"))) {
        struct sigaction action = {};
        action.sa_sigaction = report_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
    int end_after = getenv("PROBE_END_AFTER") ? atoi(getenv("PROBE_END_AFTER")) : -1;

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

    if (getenv("PROBE_READONLY")) leave_readonly_tree(root);
    if (const char* orphans = getenv("PROBE_ORPHANS")) leave_orphans(atoi(orphans));
    if (const char* ready = getenv("PROBE_READY")) close(open(ready, O_CREAT | O_WRONLY, 0600));
    if (const char* stop = getenv("PROBE_STOP_SELF")) {
        raise(atoi(stop));
        report_line("continued");
    }
    if (const char* ms = getenv("PROBE_SLEEP_MS")) {
        long left = atol(ms);
        // Sleeps in slices so that a counted signal does not cut the wait short.
        while (left > 0 && (end_after < 0 || caught_count < end_after)) {
            struct timespec slice = {0, 10 * 1000000L};
            nanosleep(&slice, nullptr);
            left -= 10;
        }
    }
    if (getenv("PROBE_COUNT_SIGINT")) printf("sigint=%d\n", (int)sigint_count);
    if (getenv("PROBE_ORPHANS")) printf("zombies=%d\n", count_zombies());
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
