// What both backends share: the table of calls that the process makes, the system's own or a
// test's layer in front of it, and the words for what is left at an image path.

#include "platform/file.h"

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
