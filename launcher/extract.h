#pragma once

// Reads entry records until the end marker and writes each under
// target_dir_path: parent directories first, then a symbolic link or a file
// with its contents and, when flagged, execute permission. The first record's
// path becomes program_entry_path. Every failure ends the process.
void extract_entries(void);

// "Error, failed to open '<entry_path>' for writing." on standard error,
// then status 2.
[[noreturn]] void fail_entry_open(void);
