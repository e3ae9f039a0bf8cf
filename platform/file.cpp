// What both backends share: the table of calls that the process makes, the system's own or a
// test's layer in front of it, the words for what is left at an image path, and the text of a
// local time.

#include "platform/file.h"

#include <cstdio>

#include "platform/interruption.h"
#include "platform/process.h"

namespace platform {

detail::Interruption detail::interruption;

namespace {

const FileSystem* current = nullptr;

}  // namespace

const char* left::Text(const Facts& facts, After after) {
  if (facts.complete) return after == After::kFailure ? kCompleteBefore : kComplete;
  // Whatever became of this run's file, what the path names now is someone else's.
  if (facts.another && !facts.removed) return kAnother;
  if (facts.created) return facts.removed ? kRemoved : facts.missing ? kNothing : kIncomplete;
  return facts.touched ? kIncomplete : kAsItWas;
}

std::string LocalTimeText(const std::tm& local, long offsetMinutes) {
  const long minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                offsetMinutes < 0 ? '-' : '+', static_cast<int>(minutes / 60 % 100),
                static_cast<int>(minutes % 60));
  return text;
}

const FileSystem& CurrentFileSystem() {
  return current ? *current : SystemFileSystem();
}

void UseFileSystem(const FileSystem* calls) {
  current = calls;
}

MemoryLimit AvailableMemory() {
  return CurrentFileSystem().availableMemory();
}

std::int64_t FileClockNow() {
  return CurrentFileSystem().fileClockNow();
}

}  // namespace platform

// The documents of quelbex-batch.
namespace platform {

ErrorCode ReplaceCreated(File& file, const char* from, const char* to) {
  return CurrentFileSystem().replaceCreated(file, from, to);
}

}  // namespace platform
