// The fuzz harness around the launcher's start-up steps 5 and 8 to 11
// (trailer, header, decoder, extraction), run in-process on a buffer that
// stands in for the mapped executable.
//
// Containment. The launcher trusts its attached data: it joins each name to
// the target directory unchanged and follows the links it made itself. A
// name with "../" therefore writes beside the target directory, and a link
// to "/etc" followed by "l/passwd" writes anywhere. That is the trust model,
// not a fault, so the harness keeps such inputs inside a private directory:
//
//   <base>/private/a/b/target     the target directory
//
// and runs only inputs whose names hold at most three ".." components and
// whose link targets are relative and hold none. A relative link without
// ".." resolves at or below the directory that holds it, so no path can
// climb above <private>. After every input, <base> must hold nothing but
// "private"; whatever an input left inside <private> is wiped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz {

enum class Ending { finished, exited, aborted };

// Called by the seam in place of exit() and abort().
[[noreturn]] void return_to_harness(Ending ending, int status);

// Sets up the private directory and keeps a descriptor of standard error
// for the harness's own reports (libFuzzer's -close_fd_mask silences the
// launcher's messages). Call from LLVMFuzzerInitialize.
void initialize(void);

// Runs the launcher on `attached` as if it were its whole executable file,
// then checks what the run left and resets the launcher for the next input.
// `stream_complete`: the harness decoded the entry stream up to its end
// marker, so the launcher must not call the data undecodable. Any broken
// expectation is reported and aborts.
Ending run_launcher(const unsigned char* attached, size_t size, bool stream_complete);

struct StreamScan {
    bool inside;    // every path stays inside <private> (see above)
    bool complete;  // the launcher would parse up to the end marker
};

// Walks the entry stream as far as the launcher would parse it.
StreamScan scan_stream(const unsigned char* stream, size_t size);

// Decodes the attached data the way the launcher's reader does, into `out`;
// false when it would produce more than `limit` bytes.
bool decode_like_launcher(const unsigned char* attached, size_t size, size_t limit,
                          std::string& out);

}  // namespace fuzz
