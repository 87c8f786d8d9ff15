// The launcher's process-wide state. Everything starts zero-filled; each item
// has one writer.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "common/layout.h"

// The target directory, the expansion of TARGET_DIR_SPEC. Written once in
// start-up, before any signal handler exists; read by extraction and cleanup.
extern char target_dir_path[layout::PATH_CAPACITY];

// Extraction's buffers for the current record.
extern char entry_path[layout::PATH_CAPACITY];
extern char entry_name[layout::NAME_CAPACITY];
// The descriptor of the regular file being written; -1 between records.
extern int entry_file;

// The full path of the first record, the program the child executes. Empty
// until the first record is read.
extern char program_entry_path[layout::NAME_CAPACITY];

// The child; 0 until the fork has returned in the parent.
extern pid_t child_pid;

// Set just before extraction begins: from then on the cleanup removes the
// target directory (when this run made it).
extern bool remove_on_cleanup;

// Set when this run's own mkdir made the target directory. Only then is
// anything removed: a directory someone else put at the predicted name is
// never touched.
extern bool target_dir_made;

// A shared flock on the target directory, held from its creation to its
// removal, keeps temporary-file cleaners (systemd-tmpfiles) away from it.
extern int target_dir_lock;

inline constexpr const char* TARGET_DIR_SPEC = "{TEMP}/onefile_{PID}_{TIME}";
