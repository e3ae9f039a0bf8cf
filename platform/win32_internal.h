#pragma once
// What the two halves of the Win32 backend share: the files this process holds open for writing,
// which the file calls keep and the console's control handler reads, and the system's answer to
// AvailableMemory, which the file calls' table holds.

#include <string>

#include "platform/memory_limit.h"

namespace platform::win32 {

/// Writes |line| to standard error without the C library.
void SayOnStandardError(const std::string& line);

/// For the control handler: closes every file that this process holds open for writing, deletes
/// those it created, and writes one line "<program>: <path>: interrupted; ..." for each. Returns
/// how many lines it wrote. Conversions that reach the table after it has run wait for the end of
/// the process.
int CleanUpAfterInterrupt(const char* program);

/// AvailableMemory as the system tells it: the physical memory and the memory limits of the job
/// object that the process is in, the smallest of them.
MemoryLimit SystemAvailableMemory();

}  // namespace platform::win32
