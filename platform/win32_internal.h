#pragma once
// What the two halves of the Win32 backend share: the files this process holds open for writing,
// which the file calls keep and the console's control handler reads, and the stop that the
// handler asks for, which the file calls heed.

#include <string>

namespace platform::win32 {

/// Whether the control handler has asked for a stop (StopOnInterrupt, process.h).
bool StopRequested();

/// Writes |line| to standard error without the C library.
void SayOnStandardError(const std::string& line);

/// For the control handler: closes every file that this process holds open for writing, deletes
/// those it created, and writes one line "<program>: <path>: interrupted; ..." for each. Returns
/// how many lines it wrote. Conversions that reach the table after it has run wait for the end of
/// the process.
int CleanUpAfterInterrupt(const char* program);

}  // namespace platform::win32
