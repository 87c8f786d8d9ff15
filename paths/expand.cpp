/*
 * Expands a pattern of literal bytes and {KEY} names into a caller's buffer. expand_spec empties
 * the buffer and calls expand_at_end, which copies literals and, at each '}', looks the collected
 * name up in key_names and has substitute append that key's value at the buffer's current end.
 * PROGRAM_BASE, PROGRAM_DIR and the fallback of CACHE_DIR expand another pattern through
 * expand_at_end and then edit what it appended, so the two functions call each other. The first
 * TIME read from the clock is kept in TORVEL_ONEFILE_START, so later TIME keys repeat it.
 */
#include "paths/expand.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/bounded.h"
#include "common/fail.h"
#include "common/layout.h"
#include "paths/self_path.h"

namespace {

// The order matches key_names, so a match's index is its Key; KEY_COUNT is both the array size and
// the not-found mark in expand_at_end.
enum Key { KEY_TEMP, KEY_PROGRAM, KEY_PROGRAM_BASE, KEY_PROGRAM_DIR, KEY_PID, KEY_HOME,
           KEY_CACHE_DIR, KEY_TIME, KEY_COUNT };

// Tried in this order.
const char* const key_names[KEY_COUNT] = {"TEMP", "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR",
                                          "PID",  "HOME",    "CACHE_DIR",    "TIME"};

// Declared ahead because substitute expands derived keys through it, while it calls substitute for
// every key.
bool expand_at_end(char* out, const char* pattern, size_t capacity);

// Removes every '/' at the end of the whole output, not just of the value.
void trim_trailing_slashes(char* out) {
    // Example: an empty TMPDIR after the literal "a/" leaves "a", because the cut reaches text
    // written before the value.
    size_t used = strlen(out);
    while (used > 0 && out[used - 1] == '/') out[--used] = '\0';
}

bool all_digits(const char* text) {
    if (*text == '\0') return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

bool substitute(Key key, char* out, size_t capacity) {
    switch (key) {
    case KEY_TEMP: {
        const char* tmpdir = getenv("TMPDIR");
        // Only an unset TMPDIR falls back to /tmp; a TMPDIR that is set but empty appends nothing.
        append_bounded(out, tmpdir ? tmpdir : "/tmp", capacity);
        trim_trailing_slashes(out);
        return true;
    }
    case KEY_PROGRAM:
        append_bounded(out, self_path(), capacity);
        return true;
    case KEY_PROGRAM_BASE: {
        size_t start = strlen(out);
        if (!expand_at_end(out, "{PROGRAM}", capacity)) return false;
        size_t end = strlen(out);
        // The length test keeps the comparison inside the appended path: "/opt/app.BIN" becomes
        // "/opt/app", and a path of just ".bin" leaves nothing.
        if (end - start > 3 && strcasecmp(out + end - 4, ".bin") == 0) out[end - 4] = '\0';
        return true;
    }
    case KEY_PROGRAM_DIR: {
        // The directory part of the appended executable path replaces it.
        size_t start = strlen(out);
        if (!expand_at_end(out, "{PROGRAM}", capacity)) return false;
        size_t end = strlen(out);
        if (end == start) return false;
        char* last_slash = nullptr;
        for (char* p = out + start; p < out + end; ++p)
            if (*p == '/') last_slash = p;
        // "app" gives ".", "/app" keeps the root as "/", and "/usr/bin/app" gives "/usr/bin".
        if (last_slash == nullptr) {
            out[start] = '\0';
            append_bounded(out, ".", capacity);
        } else if (last_slash == out + start) {
            last_slash[1] = '\0';
        } else {
            *last_slash = '\0';
        }
        return true;
    }
    case KEY_PID: {
        const char* parent = getenv("TORVEL_ONEFILE_PARENT");
        char number[128];
        if (parent) {
            if (!all_digits(parent)) fatal_abort();
            append_bounded(out, parent, capacity);
        } else {
            snprintf(number, sizeof number, "%d", (int)getpid());
            append_bounded(out, number, capacity);
        }
        return true;
    }
    case KEY_HOME: {
        const char* home = getenv("HOME");
        // Only an unset HOME consults the password database; a HOME set but empty appends nothing
        // and still succeeds, unlike in cache_base_path, which treats it as unset.
        if (!home) {
            struct passwd* entry = getpwuid(getuid());
            if (!entry) return false;
            home = entry->pw_dir;
        }
        append_bounded(out, home, capacity);
        trim_trailing_slashes(out);
        return true;
    }
    case KEY_CACHE_DIR: {
        const char* cache = getenv("XDG_CACHE_HOME");
        // A relative or unset XDG_CACHE_HOME falls back to {HOME}/.cache, so a home that cannot be
        // found fails this key too.
        if (cache && cache[0] == '/') {
            append_bounded(out, cache, capacity);
        } else if (!expand_at_end(out, "{HOME}/.cache", capacity)) {
            return false;
        }
        trim_trailing_slashes(out);
        return true;
    }
    case KEY_TIME: {
        const char* start = getenv("TORVEL_ONEFILE_START");
        if (start) {
            append_bounded(out, start, capacity);
            return true;
        }
        struct timeval now;
        gettimeofday(&now, nullptr);
        char stamp[1024];
        // Seconds and microseconds joined by '_', the microseconds without padding: tv_sec 100 and
        // tv_usec 5 give "100_5".
        snprintf(stamp, sizeof stamp, "%ld_%ld", (long)now.tv_sec, (long)now.tv_usec);
        // Published before the append, so later expansions here and in every
        // descendant see the same stamp.
        setenv("TORVEL_ONEFILE_START", stamp, 1);
        append_bounded(out, stamp, capacity);
        return true;
    }
    // expand_at_end returns before it could pass KEY_COUNT, so this case only falls through to
    // false.
    case KEY_COUNT:
        break;
    }
    return false;
}

// The scan, continuing at the current end of `out`.
bool expand_at_end(char* out, const char* pattern, size_t capacity) {
    char key[layout::KEY_CAPACITY];
    size_t key_length = 0;
    bool key_open = false;

    for (const char* p = pattern; *p; ++p) {
        char c = *p;
        if (c == '{') {
            key_open = true;  // a second '{' drops what the first collected
            key_length = 0;
        } else if (c == '}') {
            if (!key_open) return false;
            key_open = false;
            key[key_length] = '\0';
            int found = KEY_COUNT;
            for (int k = 0; k < KEY_COUNT; ++k) {
                if (strcasecmp(key, key_names[k]) == 0) {
                    found = k;
                    break;
                }
            }
            if (found == KEY_COUNT) return false;
            if (!substitute((Key)found, out, capacity)) return false;
        } else if (key_open) {
            if (key_length + 1 >= sizeof key) return false;
            key[key_length++] = c;
        } else {
            size_t used = strlen(out);
            // Room is needed for the byte and its NUL: with capacity 4 and 3 bytes used, 3 + 2 > 4
            // fails. A literal that does not fit returns false, while a value that does not fit
            // ends the process.
            if (used + 2 > capacity) return false;
            out[used] = c;
            out[used + 1] = '\0';
        }
    }
    return true;  // a key still open at the end produces nothing
}

}  // namespace

bool expand_spec(char* out, const char* pattern, size_t capacity) {
    // A zero capacity fails before `out` is touched; otherwise `out` must start empty because
    // expand_at_end always continues at its end.
    if (capacity == 0) return false;
    out[0] = '\0';
    return expand_at_end(out, pattern, capacity);
}
