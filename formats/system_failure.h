#pragma once
// The one shape of a failure that the system reported, for both file formats' steps.

#include <string>

#include "common/failure.h"
#include "platform/file.h"

/// "<what>: <the system's description of |error|>", naming |path|.
inline Failure SystemFailure(const char* path, const char* what, platform::ErrorCode error) {
  return {path, std::string(what) + ": " + platform::DescribeError(error)};
}
