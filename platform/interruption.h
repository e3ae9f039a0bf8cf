#pragma once
// What both backends' interruption handlers know: set before a handler is installed, read by it.

#include <atomic>

namespace platform::detail {

struct Interruption {
  const char* program = "";  // for the lines of CleanUpOnInterrupt
  const char* image = "";
  std::atomic<bool>* stopFlag = nullptr;  // the flag of StopOnInterrupt
  std::atomic<bool> stopRequested{false};

  /// Asks the run to stop: the caller's flag, and the backend's own, which its calls heed.
  void RequestStop() {
    stopRequested.store(true);
    if (stopFlag) stopFlag->store(true);
  }
};

extern Interruption interruption;

}  // namespace platform::detail
