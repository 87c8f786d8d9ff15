// The launcher: a self-extracting executable. It unpacks the files attached
// to its own executable into a fresh directory, runs the first of them with
// its own arguments, waits, removes the directory and ends as the program
// ended.
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include "common/fail.h"
#ifdef TORVEL_CACHED
#include "launcher/cache.h"
#endif
#include "launcher/child.h"
#include "launcher/cleanup.h"
#include "launcher/extract.h"
#include "launcher/reader.h"
#include "launcher/state.h"
#include "paths/expand.h"
#include "paths/self_path.h"

static void set_env_integer(const char* name, long value) {
    char text[128];
    snprintf(text, sizeof text, "%ld", value);
    setenv(name, text, 1);
}

int main(int, char** argv) {
    // 1. Publish our process id: {PID} in the target directory's name reads it.
    set_env_integer("TORVEL_ONEFILE_PARENT", (long)getpid());

    // 2. Name the target directory; a failure is reported after step 5.
    bool expanded = expand_spec(target_dir_path, TARGET_DIR_SPEC, layout::PATH_CAPACITY);

    // 3. Find our own executable.
    self_path();

    // 4. Open and map it.
    open_attached_data();

    // 5. Read the trailer.
    locate_attached_data();

    // 6. Report a target directory that could not be named.
    if (!expanded) {
        fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", TARGET_DIR_SPEC);
        fatal_abort();
    }

#ifdef TORVEL_CACHED
    // 6a. A cached application: start the copy unpacked by an earlier run
    // (this does not return), or unpack into a private directory of the cache.
    prepare_cached_run(argv);
#endif

    // 7. From here a signal no longer ends the launcher with the directory
    // left behind: the handlers record it for the steps that follow.
    install_signal_handlers();

    // 8. Check the attached data header.
    check_attached_header();
    stop_if_terminated();

    // 9. Set up the decoder.
    create_payload_reader();
    stop_if_terminated();

    // 10. Whatever is unpacked from now on is removed at the end.
    remove_on_cleanup = true;

    // 11. Unpack every entry.
    extract_entries();

    // 12. Let go of the mapping and the decoder before the child starts.
    release_attached_data();

#ifdef TORVEL_CACHED
    // 12a. Publish the unpacked copy and start the program from it (this does
    // not return); if it cannot be published, go on as from a temporary
    // directory.
    publish_cached_run(argv);
#endif

    // 13. Run the program entry and wait for it; the cleanup has run when
    // this returns.
    int wait_status = run_program_entry(argv);

    // 14. End as the program ended.
    return exit_status_of_child(wait_status);
}
