#pragma once

// The path of the running executable as the kernel reports it through
// /proc/self/exe, read on first use and kept for the rest of the run. At most
// 4095 bytes; a longer path is used cut as readlink returned it. A failing
// readlink ends the process through fatal_abort().
const char* self_path(void);
