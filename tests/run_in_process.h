#pragma once
// Runs quelbex's driver in this process on two paths, capturing what it prints.

#include <gtest/gtest.h>

#include <string>

#include "converter/quelbex_cli.h"

struct RunOutcome {
  int status;
  std::string out;
  std::string err;
};

inline RunOutcome RunInProcess(const std::string& scan, const std::string& img) {
  const char* argv[] = {"quelbex", scan.c_str(), img.c_str()};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = RunQuelbex(3, argv);
  std::string out = testing::internal::GetCapturedStdout();
  return {status, out, testing::internal::GetCapturedStderr()};
}
