#pragma once
// The one shape of a failure that the system reported, for both file formats' steps.

#include <string>

#include "common/failure.h"
#include "platform/file.h"

/// "<what>: <the system's description of |error|>", naming |path|; "interrupted" for a call
/// that a stop cut short, which failed for no fault of the file, as between pieces.
inline Failure SystemFailure(const char* path, const char* what, platform::ErrorCode error) {
  if (error == platform::kInterrupted) return InterruptedFailure(path);
  return {.path = path,
          .what = std::string(what) + ": " + platform::DescribeError(error),
          .code = platform::FailureCodeOf(error),
          .error = error};
}
