/*
 * Runs the launcher's trailer, header, decoder and extraction steps in-process on a fuzz input.
 * fputs is wrapped to record the last failure message, and the seam's exits come back to
 * run_launcher through longjmp. run_launcher copies the private target path into the launcher's
 * globals and runs the steps under setjmp. It then checks the outcome, resets the launcher's
 * globals, and verifies that nothing escaped <private> and no descriptor leaked. scan_stream and
 * decode_like_launcher let the fuzz targets predict, before a run, whether an input stays inside
 * <private> and whether its stream decodes to the end marker; initialize must run once before any
 * run.
 */
#include "fuzz/sandbox.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fail.h"
#include "launcher/cleanup.h"
#include "launcher/extract.h"
#include "common/layout.h"
#include "launcher/reader.h"
#include "launcher/state.h"
#include "paths/dirs.h"

namespace fs = std::filesystem;

// True only while run_launcher's steps run. return_to_harness treats an ending outside that window
// as a harness error, and __wrap_fputs records messages only inside it.
static bool in_run;

// The last message a failure printed with fputs (fatal_message's decode
// failure is the one the harness tells apart).
static const char* message_in_run;

// Following the linker's --wrap=fputs convention, __real_fputs is the library's fputs and every
// fputs call in the program reaches __wrap_fputs.
extern "C" int __real_fputs(const char* text, FILE* stream);

extern "C" int __wrap_fputs(const char* text, FILE* stream) {
    if (in_run) message_in_run = text;
    return __real_fputs(text, stream);
}

namespace fuzz {
namespace {

// Compared with strcmp against the text the launcher prints, so it must match that text exactly.
const char* const DECODE_FAILED = "Error, couldn't decode attached data.";

// Set by return_to_harness just before its longjmp; run_ending is set to finished when the steps
// return normally.
jmp_buf back_to_harness;
Ending run_ending;
int run_status;

int report_fd = 2;
std::string base_dir, private_dir, parent_dir, target_dir;

// Reports a broken expectation and aborts for real, bypassing the seam, so the fuzzer sees a crash
// for this input. vsnprintf returns the untruncated length: for a 10000-character message, n is
// clamped to 8190, the newline goes in text[8190], and 8191 bytes are written.
[[noreturn]] __attribute__((format(printf, 1, 2))) void broken(const char* format, ...) {
    char text[8192];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > (int)sizeof text - 2) n = (int)sizeof text - 2;
    text[n] = '\n';
    (void)!write(report_fd, "fuzz harness: ", 14);
    (void)!write(report_fd, text, (size_t)n + 1);
    abort();
}

// A directory that cannot be opened reads as empty; '.' and '..' are left out.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

bool only(const std::string& dir, const char* name) {
    auto names = names_in(dir);
    return names.size() == 1 && names[0] == name;
}

// The lowest free descriptor: a descriptor leaked by a run shows up here.
int lowest_free_fd() {
    // open returns the lowest-numbered free descriptor, and closing it at once leaves the table as
    // it was.
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd;
}

// Runs at process exit; the error_code overload of remove_all does not throw, so a failed removal
// is ignored.
void remove_base(void) {
    std::error_code ec;
    if (!base_dir.empty()) fs::remove_all(base_dir, ec);
}

void reset_launcher_state(void) {
    // The file that extraction had open when a failure jumped out of it:
    // the launcher leaves it to exit(), the harness must close it.
    if (entry_file >= 0) close(entry_file);
    entry_file = -1;
    if (target_dir_lock >= 0) close(target_dir_lock);
    target_dir_lock = -1;
    target_dir_made = false;
    remove_on_cleanup = false;
    program_entry_path[0] = '\0';
    child_pid = 0;
    release_payload_reader();  // joins the decoding thread: it reads the input
    // Value-initialising drops attached_data's mapping of the previous input's buffer.
    payload_reader = PayloadReader{};
    attached_data = AttachedData{};
    // Without this, the hook the launcher set in the last run would stay set for the next one.
    set_failure_cleanup(nullptr);
    forget_created_dirs();
}

// Inputs may leave things beside the target directory (names with ".."); the
// launcher does not remove them and neither can the next run be disturbed
// by them.
void restore_private_dir(void) {
    // After a tidy run, private holds only a/b and b is empty; that state needs no rebuilding,
    // which keeps most runs cheap.
    bool clean = only(private_dir, "a") && only(private_dir + "/a", "b") &&
                 names_in(parent_dir).empty();
    if (clean) return;
    std::error_code ec;
    // Otherwise everything under private goes, including what an input left beside the target, and
    // a/b is made again.
    for (auto& name : names_in(private_dir)) fs::remove_all(private_dir + "/" + name, ec);
    fs::create_directories(parent_dir, ec);
    if (ec) broken("cannot restore %s: %s", parent_dir.c_str(), ec.message().c_str());
}

bool exists_no_follow(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

}  // namespace

void return_to_harness(Ending ending, int status) {
    // Reached only through end_process or abort_process; outside a run there is no setjmp to
    // return to.
    if (!in_run) broken("the launcher ended the process outside a run (status %d)", status);
    run_ending = ending;
    run_status = status;
    // setjmp in run_launcher then returns 1, so the remaining launcher steps are skipped.
    longjmp(back_to_harness, 1);
}

void initialize(void) {
    // If dup fails, the harness reports on descriptor 2 itself.
    report_fd = dup(2);
    if (report_fd < 0) report_fd = 2;
    const char* root = getenv("TORVEL_FUZZ_DIR");
    // TORVEL_FUZZ_DIR wins; otherwise /dev/shm when it is writable, else /tmp.
    if (!root) root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(root) + "/torvel-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) broken("mkdtemp %s: %s", templ.c_str(), strerror(errno));
    base_dir = templ;
    private_dir = base_dir + "/private";
    parent_dir = private_dir + "/a/b";
    target_dir = parent_dir + "/target";
    std::error_code ec;
    fs::create_directories(parent_dir, ec);
    if (ec) broken("cannot create %s", parent_dir.c_str());
    // target_dir_path must hold the target path and its NUL; this is checked once, because the
    // path never changes.
    if (target_dir.size() + 1 > sizeof target_dir_path) broken("base directory path too long");
    atexit(remove_base);
}

Ending run_launcher(const unsigned char* attached, size_t size, bool stream_complete) {
    // Taken before the run, so that any descriptor the run leaves open makes the value taken
    // afterwards differ.
    int free_fd_before = lowest_free_fd();
    memcpy(target_dir_path, target_dir.c_str(), target_dir.size() + 1);
    // The input buffer plays the mapped executable; descriptor -1 means no file stands behind it.
    attached_data.mapping = attached;
    attached_data.file_size = (off_t)size;
    attached_data.descriptor = -1;

    message_in_run = nullptr;
    in_run = true;
    if (setjmp(back_to_harness) == 0) {
        // Same order as the launcher: the trailer locates the payload, the header is checked, and
        // then the reader starts.
        locate_attached_data();
        check_attached_header();
        create_payload_reader(DecodeThread::always);
        // Set before extraction, so that a failure during it is expected to remove the partly made
        // target directory.
        remove_on_cleanup = true;
        extract_entries();
        // Reached only when extraction returns; a failure jumps past it.
        run_ending = Ending::finished;
    }
    in_run = false;
    Ending ending = run_ending;

    // Every failure path in fail.cpp ends through end_process(2); aborts carry status 0 and are
    // not checked here.
    if (ending == Ending::exited && run_status != 2)
        broken("a failure ended with status %d, not 2", run_status);
    // Every byte up to the end marker decodes (the harness's own decoder
    // got them), so the reader must not report the stream as broken.
    if (stream_complete && message_in_run && strcmp(message_in_run, DECODE_FAILED) == 0)
        broken("the reader lost decoded data: '%s' for a complete stream", DECODE_FAILED);
    // An empty program_entry_path after a normal return means no record was extracted.
    if (ending == Ending::finished && program_entry_path[0] == '\0') {
        // A stream of nothing but the end marker: no record, no directory (the
        // launcher's exec of the empty path then fails).
        if (exists_no_follow(target_dir.c_str())) broken("an empty stream made the target directory");
    } else if (ending == Ending::finished) {
        struct stat st;
        if (lstat(target_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            broken("a complete extraction left no target directory");
        // Only the permission bits are compared; the target directory must be 0700.
        if ((st.st_mode & 07777) != 0700) broken("target directory mode %04o", st.st_mode & 07777);
        if (!exists_no_follow(program_entry_path))
            broken("a complete extraction left no program entry ('%s')", program_entry_path);
        remove_target_dir();  // what the launcher does once the child ended
        if (exists_no_follow(target_dir.c_str()))
            broken("the cleanup left the target directory in place");
    } else if (exists_no_follow(target_dir.c_str())) {
        broken("a failed extraction left the target directory in place");
    }

    // The reset comes before the checks below because it closes the extraction file and the
    // directory lock, which would otherwise count as leaked descriptors, and it joins the reader
    // thread.
    reset_launcher_state();
    auto outside = names_in(base_dir);
    // base must list exactly "private"; anything else came from a path that climbed out.
    if (outside.size() != 1 || outside[0] != "private")
        broken("an input wrote outside the private directory (%s)",
               outside.empty() ? "private is gone" : outside.back().c_str());
    restore_private_dir();
    int free_fd_after = lowest_free_fd();
    // The report names the before value because that descriptor was free before the run and is
    // taken now.
    if (free_fd_after != free_fd_before) broken("a run leaked descriptor %d", free_fd_before);
    return ending;
}

// A path component walk over one NUL-terminated string.
static void components(const char* text, int* parents, bool* absolute) {
    *absolute = text[0] == '/';
    *parents = 0;
    const char* p = text;
    while (*p) {
        const char* end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        // Only a component that is exactly '..' counts, and descending components do not offset
        // it: "d/../e" gives 1, "a/../.." gives 2, "..." gives 0.
        if (n == 2 && p[0] == '.' && p[1] == '.') ++*parents;
        p += n;
        // One slash is skipped per step, so the empty component in "//" is a zero-length step.
        if (*p == '/') ++p;
    }
}

StreamScan scan_stream(const unsigned char* stream, size_t size) {
    const StreamScan inside_incomplete = {true, false}, inside_complete = {true, true},
                     escapes = {false, false};
    size_t pos = 0;
    // A string the launcher reads whole: NUL within the capacity and the data.
    auto next_string = [&](const char** text) {
        // At most NAME_CAPACITY bytes are searched, bounded also by the data's end, so 1024 bytes
        // without a NUL stop the scan where the launcher stops.
        size_t limit = size - pos < layout::NAME_CAPACITY ? size - pos : layout::NAME_CAPACITY;
        const void* nul = memchr(stream + pos, 0, limit);
        if (!nul) return false;
        *text = (const char*)stream + pos;
        pos = (size_t)((const unsigned char*)nul - stream) + 1;
        return true;
    };
    for (;;) {
        const char* name;
        if (!next_string(&name)) return inside_incomplete;  // the launcher stops here
        if (name[0] == '\0') return inside_complete;
        int parents;
        bool absolute;
        components(name, &parents, &absolute);
        // Counting every '..' instead of the net depth can only refuse inputs that would in fact
        // have stayed inside.
        if (parents > 3) return escapes;  // <target> lies three levels below <private>
        if (pos >= size) return inside_incomplete;
        unsigned char flags = stream[pos++];
        if (flags & layout::FLAG_LINK) {
            const char* link_target;
            if (!next_string(&link_target)) return inside_incomplete;
            components(link_target, &parents, &absolute);
            // Link targets are held to a stricter rule: a leading slash or any '..' refuses the
            // input, since later names can walk through the link.
            if (absolute || parents > 0) return escapes;
        } else {
            if (size - pos < layout::SIZE_FIELD) return inside_incomplete;
            uint64_t length = layout::read_u64le(stream + pos);
            pos += layout::SIZE_FIELD;
            // Comparing with the remaining bytes, instead of adding to pos, keeps a size such as
            // 2^64 - 1 from wrapping.
            if (length > size - pos) return inside_incomplete;
            pos += (size_t)length;
        }
    }
}

bool decode_like_launcher(const unsigned char* attached, size_t size, size_t limit,
                          std::string& out) {
    out.clear();
    // Inputs rejected at the trailer or header give an empty stream and true, so they still run.
    // For example, with size 20 the length must lie between 3 and 12.
    if (size < layout::TRAILER_SIZE) return true;
    uint64_t length = layout::read_u64le(attached + size - layout::TRAILER_SIZE);
    if (length > size - layout::TRAILER_SIZE || length < layout::HEADER_SIZE) return true;
    const unsigned char* header = attached + size - layout::TRAILER_SIZE - length;
    if (memcmp(header, layout::HEADER, layout::HEADER_SIZE) != 0) return true;

    // Decoder and window are kept across inputs and reset on each call, so no decoding state
    // carries over from the previous input.
    static ZSTD_DCtx* decoder = ZSTD_createDCtx();
    static std::string window(layout::DECODE_CHUNK, '\0');
    ZSTD_DCtx_reset(decoder, ZSTD_reset_session_and_parameters);
    ZSTD_inBuffer input = {header + layout::HEADER_SIZE, length - layout::HEADER_SIZE, 0};
    bool filled = false;
    // A full window may leave output held inside zstd after the input is used up, so a full window
    // forces one more pass.
    while (input.pos < input.size || filled) {
        ZSTD_outBuffer output = {window.data(), window.size(), 0};
        size_t result = ZSTD_decompressStream(decoder, &output, &input);
        // A decoding error ends the loop, keeping the bytes decoded before it.
        if (ZSTD_isError(result)) break;
        out.append(window.data(), output.pos);
        // false tells the target to skip this input.
        if (out.size() > limit) return false;
        filled = output.pos == output.size;
    }
    return true;
}

}  // namespace fuzz
