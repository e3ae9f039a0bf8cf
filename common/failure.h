#pragma once

#include <string>
#include <utility>

/// Why a step of a conversion was refused or failed. It travels up as a plain value, and whoever
/// ran the conversion reports it once, as "<program>: <path>: <what>".
struct Failure {
  std::string path;             // the scan or the image, as given
  std::string what;             // for example "can't open the scan file: No such file or directory"
  bool imageNotOpened = false;  // the image file could not be opened (or created): the error box
  bool unsayable = false;       // standard error is the scan file: the line would land in it
  bool interrupted = false;  // a stop cut the conversion short, "interrupted": no fault of a file
  int error = 0;  // the system's error code (platform::ErrorCode) where it refused a call, else 0
};

/// The failure of a step that a stop cut short.
inline Failure InterruptedFailure(std::string path) {
  return {.path = std::move(path), .what = "interrupted", .interrupted = true};
}
