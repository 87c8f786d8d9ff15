#pragma once

#include <stddef.h>

// Expands a pattern such as "{TEMP}/onefile_{PID}_{TIME}" into `out`, whose size
// is `capacity` bytes including the NUL. Keys (matched without regard to
// ASCII case): TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME,
// CACHE_DIR, TIME.
//
// Returns false when the pattern cannot be expanded: a '}' with no key open, an
// unknown or over-long key name, a literal that does not fit, HOME without a
// value. A substituted value that does not fit, or a TORVEL_ONEFILE_PARENT
// that is not a decimal number, ends the process through fatal_abort().
// The first TIME read from the clock is published in TORVEL_ONEFILE_START.
bool expand_spec(char* out, const char* pattern, size_t capacity);
