// Failure reporting. Every way the launcher ends on a failure goes through
// these few functions, so that one hook can remove a partly unpacked target
// directory first and a test build can redirect the end of the process.
#pragma once

#include <stdarg.h>

// Called once, before a failure ends the process; set by the launcher when it
// has made something that must not outlive the run. It must not call the
// failure functions itself (a recursive failure skips the hook).
void set_failure_cleanup(void (*cleanup)(void));

// Writes "text\n" to standard output and exits with status 2. errno is
// irrelevant and not changed before the text is written.
[[noreturn]] void fatal_message(const char* text);

// Writes "text: <strerror(error)>\n" to standard error and returns; errno is
// preserved.
void report_errno(const char* text, int error);

// report_errno, then exit with status 2.
[[noreturn]] void fatal_errno(const char* text, int error);

// Writes a formatted line to standard error, then exits with status 2.
[[noreturn]] void fatal_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the process through abort(), without a message: a violated internal
// capacity.
[[noreturn]] void fatal_abort(void);

// The two ways out of the process, which a test build can replace (the
// launcher itself always exits or aborts here).
[[noreturn]] void end_process(int status);
[[noreturn]] void abort_process(void);
