/*
 * Both functions measure with strlen and abort before copying when the result plus its NUL would
 * exceed capacity, so dest is never written past capacity.
 */
#include "common/bounded.h"

#include <string.h>

#include "common/fail.h"

void copy_bounded(char* dest, const char* source, size_t capacity) {
    size_t n = strlen(source);
    if (n >= capacity) fatal_abort();
    memcpy(dest, source, n + 1);
}

void append_bounded(char* dest, const char* source, size_t capacity) {
    size_t used = strlen(dest);
    size_t n = strlen(source);
    if (used >= capacity || n >= capacity - used) fatal_abort();
    memcpy(dest + used, source, n + 1);
}
