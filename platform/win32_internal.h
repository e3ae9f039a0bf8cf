#pragma once
// What the parts of the Win32 backend share: the files this process holds open for writing,
// which the file calls keep and the console's control handler reads, the wide names that every
// call of the system takes, the stop that the handler asks for, which the file calls heed, and
// the system's answer to AvailableMemory, which the file calls' table holds.

#include <string>
#include <string_view>

#include "platform/memory_limit.h"

namespace platform::win32 {

/// |utf8| in UTF-16; bytes that are no UTF-8 become U+FFFD.
std::wstring WideOf(std::string_view utf8);

/// |wide| in UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8Of(std::wstring_view wide);

/// The name to hand the system's wide calls for the path |utf8|. A path whose full form reaches
/// the old limit of 260 characters (248 for a folder) becomes that full form, made absolute and
/// normalised as the system would (separators, "." and ".."), behind the prefix \\?\ (or
/// \\?\UNC for a share), which lifts the limit whatever the system's settings. Any other path is
/// given as it is, so that the names that the system treats specially (devices such as NUL, a
/// trailing dot) keep their usual meaning.
std::wstring LongPathForm(std::string_view utf8);

/// Whether the control handler has asked for a stop (StopOnInterrupt, process.h).
bool StopRequested();

/// Writes |line| to standard error without the C library: to a console as UTF-16, so that a name
/// in any script shows as it is.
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
