#pragma once
// quelbex's command line: one conversion, its lines and its exit status.

/// One run of quelbex over its command line: converts the scan file named by argv[1] into the
/// image file named by argv[2]. Prints the usage line and returns -1 for a wrong argument count;
/// returns 0 when the image was written and 1 when anything was refused or failed, each failure
/// reported on standard error.
int RunQuelbex(int argc, const char* const argv[]);
