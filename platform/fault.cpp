#include "platform/fault.h"

namespace platform {
namespace {
int calls = 0;
int armedAt = 0;  // 0: nothing armed
FaultKind armedKind = FaultKind::kFail;
bool fired = false;
}  // namespace

void ArmFault(int k, FaultKind kind) {
  calls = 0;
  armedAt = k;
  armedKind = kind;
  fired = false;
}

void DisarmFault() { ArmFault(0, FaultKind::kFail); }

int CallsSinceArmed() { return calls; }

bool FaultFired() { return fired; }

bool detail::TakeFault(FaultKind* kind) {
  ++calls;
  if (armedAt == 0 || calls != armedAt) return false;
  fired = true;
  *kind = armedKind;
  return true;
}

}  // namespace platform
