#pragma once
// Fault injection for tests, after SQLite's test VFS: every platform call counts itself, and one of
// them, the k-th from now, can be made to fail or to come up short. Production runs never arm it.

#include <cstdint>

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
/// Counts one call; returns the fault it is to suffer, if any. Used by the backends.
bool TakeFault(FaultKind* kind);
}  // namespace detail

}  // namespace platform
