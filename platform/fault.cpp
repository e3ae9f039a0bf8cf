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

void DisarmFault() {
  ArmFault(0, FaultKind::kFail);
}

int CallsSinceArmed() {
  return calls;
}

bool FaultFired() {
  return fired;
}

namespace {
bool Fires() {
  ++calls;
  if (armedAt == 0 || calls != armedAt) return false;
  fired = true;
  return true;
}
}  // namespace

ErrorCode detail::TakeFault() {
  return Fires() ? kInjectedFault : 0;
}

detail::TransferFault detail::TakeTransferFault(std::size_t* size) {
  TransferFault fault;
  if (!Fires()) return fault;
  if (armedKind == FaultKind::kFail) {
    fault.fail = true;
  } else {
    fault.shortened = true;
    *size /= 2;
  }
  return fault;
}

}  // namespace platform
