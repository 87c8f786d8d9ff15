// Cached applications (the launcher built with TORVEL_CACHED). The first run
// unpacks into <cache base>/<name>/<id>/ and later runs start the program from
// there without unpacking. In both cases the program is executed in place: it
// keeps the launcher's process id, so signals, job control and the exit
// status are its own.
//
// While it runs, the program holds a shared flock on its <id>/ directory
// through one inherited descriptor: the lowest free one from 3 + LISTEN_FDS up
// (from 3 without socket activation), so never 0-2 nor a socket passed by
// systemd. `torvel-onefile cache clean` and the daily sweep leave a locked
// version alone.
#pragma once

// Start-up step 6a, after the attached data is located and before the
// signal handlers exist. Reads the identity frame; when the version is
// in the cache and passes its checks, executes the program from there and
// does not return. On a miss it makes target_dir_path a private directory
// beside <id>/ and returns; extraction then fills it. Returns with nothing
// changed when the cache cannot be used (no identity, no home, a read-only or
// full base, a noexec mount, secure execution, or a directory failing the
// owner and mode checks, which is reported in one line on standard error):
// the run is then exactly a default one.
void prepare_cached_run(char** argv);

// Start-up step 12a, after extraction. Makes the unpacked copy durable,
// publishes it as <id>/ (or uses the copy another run published first), and
// executes the program from it; does not return then. Returns only when the
// run is not a cached one or the copy could not be published: the program
// then runs from the private directory, which the cleanup removes.
void publish_cached_run(char** argv);
