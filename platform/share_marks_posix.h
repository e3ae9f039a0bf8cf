#pragma once
// Share modes on POSIX, as Windows enforces them, kept twice because neither mechanism covers every
// case alone. Within the process, the file calls check a new handle against each handle of their
// table open on the same file (MayShare), exactly as Windows checks them; that holds where the file
// system has no locks. Between processes, each handle marks what it does and what it denies with
// open-file-description locks on four bytes far past any data; an open that finds a conflicting
// mark of another handle fails (SharedAcrossProcesses). Only programs that take the same locks are
// bound by them.

#include "platform/file.h"

namespace platform::posix {

/// Whether a new handle for |access| that shares |share| may be open beside a handle of this
/// process on the same file for |otherAccess| that shares |otherShare|: each must share what the
/// other does, and two writers never share a file, whatever their share modes. The marks between
/// processes can't tell two writers apart either, and two images written into one file at once
/// would mix.
bool MayShare(Access access, Share share, Access otherAccess, Share otherShare);

/// Places the marks of the handle |fd|, open for |access| and sharing |share|, then looks for the
/// marks of other handles that conflict: kSharingViolation where one does, 0 otherwise, and 0
/// where the file system has no such locks. Two opens racing each other may both fail, but never
/// both succeed. The marks go with the descriptor's last close.
ErrorCode SharedAcrossProcesses(int fd, Access access, Share share);

}  // namespace platform::posix
