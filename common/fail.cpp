/*
 * Holds one optional cleanup hook and routes every failure through it. The message functions
 * print, then run the hook and end through end_process(2). fatal_abort runs the hook and ends
 * through abort_process without a message.
 */
#include "common/fail.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void (*failure_cleanup)(void);

void set_failure_cleanup(void (*cleanup)(void)) { failure_cleanup = cleanup; }

// Runs the cleanup at most once; a failure inside it ends without it.
static void run_failure_cleanup(void) {
    void (*cleanup)(void) = failure_cleanup;
    failure_cleanup = nullptr;
    if (cleanup) cleanup();
}

[[noreturn]] static void end_failed_run(void) {
    run_failure_cleanup();
    end_process(2);
}

void fatal_message(const char* text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    end_failed_run();
}

void report_errno(const char* text, int error) {
    // fprintf and strerror may change errno, so it is restored for callers that go on after the
    // report.
    int saved = errno;
    fprintf(stderr, "%s: %s\n", text, strerror(error));
    errno = saved;
}

void fatal_errno(const char* text, int error) {
    report_errno(text, error);
    end_failed_run();
}

void fatal_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    end_failed_run();
}

void fatal_abort(void) {
    run_failure_cleanup();
    abort_process();
}
