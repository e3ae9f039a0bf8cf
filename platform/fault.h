#pragma once
// Fault injection for tests, after SQLite's test VFS: every platform call counts itself, and one of
// them, the k-th from now, can be made to fail or to come up short. Production runs never arm it.

#include <cstddef>

#include "platform/file.h"

namespace platform {

enum class FaultKind {
  kFail,   // the call fails with kInjectedFault (an allocation returns null)
  kShort,  // a read ends early as at the end of the file; a write moves half and fails
};

/// Fails the |k|-th platform call from now (1 is the next one) in the way |kind| says, once.
void ArmFault(int k, FaultKind kind);

/// Forgets an armed fault and resets the count of calls.
void DisarmFault();

/// The number of platform calls since the last ArmFault or DisarmFault.
int CallsSinceArmed();

/// Whether the armed fault has fired.
bool FaultFired();

namespace detail {
// Used by the backends at the start of every call.

/// Counts one call; kInjectedFault when it is to fail, else 0.
ErrorCode TakeFault();

/// Counts one read or write. |fail|: it is to fail at once. |shortened|: it is to move only half of
/// |*size|, which this halves.
struct TransferFault {
  bool fail = false;
  bool shortened = false;
};
TransferFault TakeTransferFault(std::size_t* size);
}  // namespace detail

}  // namespace platform
