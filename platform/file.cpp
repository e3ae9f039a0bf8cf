// What both backends share: the table of calls that the process makes, the system's own or a
// test's layer in front of it.

#include "platform/file.h"

#include "platform/interruption.h"
#include "platform/process.h"

namespace platform {

detail::Interruption detail::interruption;

namespace {

const FileSystem* current = nullptr;

}  // namespace

const FileSystem& CurrentFileSystem() {
  return current ? *current : SystemFileSystem();
}

void UseFileSystem(const FileSystem* calls) {
  current = calls;
}

MemoryLimit AvailableMemory() {
  return CurrentFileSystem().availableMemory();
}

}  // namespace platform
