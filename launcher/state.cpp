/*
 * Defines the launcher's process-wide state declared in the header, with the descriptors starting
 * at -1.
 */
#include "launcher/state.h"

char target_dir_path[layout::PATH_CAPACITY];
char entry_path[layout::PATH_CAPACITY];
char entry_name[layout::NAME_CAPACITY];
int entry_file = -1;
char program_entry_path[layout::NAME_CAPACITY];
pid_t child_pid;
bool remove_on_cleanup;
bool target_dir_made;
int target_dir_lock = -1;
