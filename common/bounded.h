// Bounded string copies into fixed-size buffers. A result that would not fit
// with its NUL ends the process through fatal_abort(): every caller sized its
// buffer for the longest valid input, so an overflow is an internal fault.
#pragma once

#include <stddef.h>

// dest = source; capacity counts the NUL.
void copy_bounded(char* dest, const char* source, size_t capacity);

// dest += source; capacity counts the NUL.
void append_bounded(char* dest, const char* source, size_t capacity);
