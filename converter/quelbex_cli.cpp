#include "converter/quelbex_cli.h"

#include <optional>
#include <string>
#include <string_view>

#include "converter/converter.h"
#include "converter/driver.h"
#include "platform/process.h"

namespace {

// quelbex's own lines: a batch reports its conversions' failures in its own name (batch/console.h).
constexpr std::string_view kProgram = "quelbex";

// A failure, or a warning about a written image: "quelbex: <path>: <what>" on standard error.
void Report(std::string_view path, std::string_view what) {
  std::string line(kProgram);
  line.append(": ").append(path).append(": ").append(what).append("\n");
  platform::WriteStandardError(line);
}

// Prints one of the program's lines on standard output, or on standard error where |onError|. A
// stream that can't take it is reported and makes the run fail, but for a reader that went away:
// nobody is left to read the line, and the image is what the user asked for.
bool PrintLine(std::string_view line, bool onError = false) {
  std::string text(line);
  text += '\n';
  platform::ErrorCode error =
      onError ? platform::WriteStandardError(text) : platform::WriteStandardOutput(text);
  if (error == 0 || error == platform::kReaderGone) return true;
  Report("standard output", platform::DescribeError(error));
  return false;
}

}  // namespace

int RunQuelbex(int argc, const char* const argv[]) {
  if (argc != 3) {
    PrintLine("Usage: quelbex.exe <filename.spm> <filename.img>");
    return -1;
  }
  // An image written to standard output itself (/dev/stdout into a pipe) must hold nothing but the
  // image: the program's line goes to standard error then.
  bool linesOnError = platform::IsStandardOutput(argv[2]);
  bool printed = true;
  ConversionSetup setup;
  setup.run.scanOpened = [&printed, linesOnError] {
    printed = PrintLine("Open spm file -OK !", linesOnError);
  };
  Conversion conversion = ConvertScanFile(argv[1], argv[2], setup);
  if (const std::optional<Failure>& failure = conversion.failure) {
    if (failure->unsayable) return 1;
    Report(failure->path, failure->what);
    if (failure->imageNotOpened) platform::ShowErrorBox("Can't create file.", "Error");
    return 1;
  }
  if (!printed) return 1;
  // The image is written, as the user asked; the warning follows it, but never into it, where
  // standard error is the image itself. A stream that can't take it changes nothing of the run.
  const std::string hidden = WhatTheImageHides(conversion.figures);
  if (!hidden.empty() && !platform::IsStandardError(argv[2])) Report(argv[1], hidden);
  return 0;
}
