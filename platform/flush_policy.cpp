// The flush of a whole file system or of each file (flush_policy.h).

#include "platform/flush_policy.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace platform {
namespace {

// Whether the comma-separated |options| hold |option| itself.
bool HasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    std::size_t comma = options.find(',');
    if (options.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool SyncfsReportsAll(std::string_view release) {
  const std::string text(release);
  unsigned major = 0, minor = 0;
  return std::sscanf(text.c_str(), "%u.%u", &major, &minor) == 2 &&
         (major > 5 || (major == 5 && minor >= 17));
}

FlushPolicy ChooseFlush(const FlushFacts& facts) {
  // The thread's id where ext4 keeps a journal.
  const bool journal = !facts.journalTask.empty() &&
                       std::isdigit(static_cast<unsigned char>(facts.journalTask.front()));
  const bool serves = SyncfsReportsAll(facts.kernelRelease) && facts.type == "ext4" && journal &&
                      !HasOption(facts.superOptions, "ro");
  return serves ? FlushPolicy::kWholeFileSystem : FlushPolicy::kEachFile;
}

}  // namespace platform
