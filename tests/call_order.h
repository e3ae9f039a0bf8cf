#pragma once
// The order of an image's writes and flushes, as the test layer recorded them, and the checks of
// the order that keeps it safe: "every header write comes after the samples were flushed", not
// the code's exact sequence of calls.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "file_layer.h"

namespace order {

enum class Step {
  kOpen,
  kZeroedHeader,  // a write of zeros at the start: an older image made plainly invalid
  kSamples,       // a write anywhere after the header
  kWriteBack,
  kCut,
  kFlush,  // of the file, or of its file system by a flush that vouched for it
  kHeader,
  kSetTime,
  kFlushFolder,
  kClose,
};

/// The steps of the images at |paths| (in one folder) among |records|, as they were made: their
/// own calls, the flushes of a file system that vouched while one was open, and the flushes of
/// their folder.
inline std::vector<Step> StepsOf(const std::vector<layer::Record>& records,
                                 const std::vector<std::string>& paths) {
  const std::filesystem::path folder = std::filesystem::path(paths.at(0)).parent_path();
  std::vector<Step> steps;
  int open = 0;
  for (const layer::Record& r : records) {
    if (r.call == layer::Call::kFlushFileSystem) {
      if (open > 0 && r.vouched) steps.push_back(Step::kFlush);
    } else if (r.call == layer::Call::kFlushFolder) {
      if (std::filesystem::path(r.path).parent_path() == folder)
        steps.push_back(Step::kFlushFolder);
    } else if (std::find(paths.begin(), paths.end(), r.path) == paths.end()) {
      continue;
    } else if (r.call == layer::Call::kOpen) {
      ++open;
      steps.push_back(Step::kOpen);
    } else if (r.call == layer::Call::kWrite) {
      steps.push_back(r.offset != 0 ? Step::kSamples
                      : r.zeros     ? Step::kZeroedHeader
                                    : Step::kHeader);
    } else if (r.call == layer::Call::kClose) {
      --open;
      steps.push_back(Step::kClose);
    } else if (r.call == layer::Call::kStartWriteBack) {
      steps.push_back(Step::kWriteBack);
    } else if (r.call == layer::Call::kSetEnd) {
      steps.push_back(Step::kCut);
    } else if (r.call == layer::Call::kFlush) {
      steps.push_back(Step::kFlush);
    } else if (r.call == layer::Call::kSetTime) {
      steps.push_back(Step::kSetTime);
    }
  }
  return steps;
}

inline std::vector<Step> StepsOf(const std::vector<layer::Record>& records,
                                 const std::string& path) {
  return StepsOf(records, std::vector<std::string>{path});
}

inline bool IsOneOf(Step step, std::initializer_list<Step> of) {
  return std::find(of.begin(), of.end(), step) != of.end();
}

/// Whether each |later| step comes after an |earlier| one, with a flush between the last
/// |earlier| before it and it: what |later| writes can reach the disk only after what |earlier|
/// wrote is there.
inline bool FlushedBefore(const std::vector<Step>& steps, std::initializer_list<Step> earlier,
                          Step later) {
  bool seen = false, flushed = false;
  for (Step step : steps) {
    if (step == later && !(seen && flushed)) return false;
    if (IsOneOf(step, earlier)) {
      seen = true;
      flushed = false;
    } else if (step == Step::kFlush) {
      flushed = true;
    }
  }
  return true;
}

/// Whether no |earlier| step comes after the first |later| one.
template <typename Item>
bool AllBefore(const std::vector<Item>& items, std::initializer_list<Item> earlier,
               std::initializer_list<Item> later) {
  auto first = std::find_if(items.begin(), items.end(), [&](Item item) {
    return std::find(later.begin(), later.end(), item) != later.end();
  });
  return std::none_of(first, items.end(), [&](Item item) {
    return std::find(earlier.begin(), earlier.end(), item) != earlier.end();
  });
}

template <typename Item>
std::ptrdiff_t Count(const std::vector<Item>& items, Item item) {
  return std::count(items.begin(), items.end(), item);
}

/// Whether a write of samples follows every write-back at once: only pieces that another
/// follows are sent on their way, never the last, which a flush follows.
inline bool WriteBackOnlyBeforeAnotherPiece(const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == Step::kWriteBack && (i + 1 == steps.size() || steps[i + 1] != Step::kSamples))
      return false;
  }
  return true;
}

}  // namespace order
