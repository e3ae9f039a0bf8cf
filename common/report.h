#pragma once

#include <cstdio>
#include <string_view>

/// Writes the one line of a failure to standard error: "quelbex: <path>: <what>".
inline void ReportError(std::string_view path, std::string_view what) {
  std::fprintf(stderr, "quelbex: %.*s: %.*s\n", static_cast<int>(path.size()), path.data(),
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
}
