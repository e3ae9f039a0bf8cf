#include "batch/console.h"

#include <algorithm>
#include <utility>

#include "platform/file.h"
#include "platform/process.h"

namespace {

// Where the terminal's width can't be told, the progress line keeps to the width of the oldest.
constexpr std::size_t kProgressWidth = 79;

}  // namespace

Console::Console(bool check, bool json, bool progress, std::optional<ArrayShard> shard)
    : check_(check), json_(json), progress_(progress), shard_(std::move(shard)) {}

void Console::Begin(std::size_t total, std::uint64_t bytesTotal) {
  std::lock_guard lock(mutex_);
  total_ = total;
  bytesTotal_ = bytesTotal;
  start_ = std::chrono::steady_clock::now();
}

void Console::Started(const std::string& scan, const std::atomic<std::uint64_t>* read) {
  std::lock_guard lock(mutex_);
  running_.push_back(read);
  current_ = scan;
}

void Console::Ended(const ScanRecord& record, const std::atomic<std::uint64_t>* read) {
  std::lock_guard lock(mutex_);
  running_.erase(std::find(running_.begin(), running_.end(), read));
  ++ended_;
  bytesEnded_ += record.bytes.value_or(0);
  RecordLocked(record);
}

void Console::Record(const ScanRecord& record) {
  std::lock_guard lock(mutex_);
  RecordLocked(record);
}

void Console::RecordLocked(const ScanRecord& record) {
  switch (record.outcome) {
    case Outcome::kConverted:
    case Outcome::kWouldConvert: ++counts_.converted; break;
    case Outcome::kUpToDate: ++counts_.upToDate; break;
    case Outcome::kFailed:
    case Outcome::kWouldBeRefused:
      ++counts_.failed;
      failedScans_.push_back(record.scan);
      // With --check a refusal is the answer asked for, given in the record.
      if (record.outcome == Outcome::kFailed) ErrorLocked(record.scan, record.reason);
      break;
  }
  if (json_) {
    Print(JsonRecord(record));
  } else if (check_) {
    Print(CheckLine(record));
  }
}

void Console::Error(const std::string& path, const std::string& what) {
  std::lock_guard lock(mutex_);
  ErrorLocked(path, what);
}

void Console::ErrorLocked(const std::string& path, const std::string& what) {
  Note(TerminalName(path) + ": " + TerminalText(what));
}

void Console::Note(const std::string& line) {
  ClearProgress();
  platform::WriteStandardError("quelbex-batch: " + line + "\n");
}

// A line on standard output, written at once so that a pipeline sees each record as it comes.
void Console::Print(const std::string& line) {
  ClearProgress();
  platform::ErrorCode error = platform::WriteStandardOutput(line + '\n');
  // A reader that went away is no failure of the conversions.
  if (error != 0 && error != platform::kReaderGone && stdoutError_ == 0) stdoutError_ = error;
}

void Console::ClearProgress() {
  if (drawn_ == 0) return;
  std::string blank(drawn_ + 2, ' ');
  blank.front() = blank.back() = '\r';
  platform::WriteStandardError(blank);
  drawn_ = 0;
}

void Console::DrawProgress() {
  std::lock_guard lock(mutex_);
  if (!progress_) return;
  Progress now;
  now.done = ended_;
  now.total = total_;
  now.bytesDone = bytesEnded_;
  for (const std::atomic<std::uint64_t>* read : running_) now.bytesDone += read->load();
  now.bytesTotal = bytesTotal_;
  now.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  now.current = current_;
  // One column short of the terminal's width, so that the line never wraps.
  int columns = platform::StandardErrorColumns();
  std::string line =
      ProgressLine(now, columns > 1 ? static_cast<std::size_t>(columns - 1) : kProgressWidth);
  std::size_t pad = drawn_ > line.size() ? drawn_ - line.size() : 0;
  platform::WriteStandardError("\r" + line + std::string(pad, ' '));
  drawn_ = line.size() + pad;
}

int Console::Finish(bool interrupted, std::size_t notStarted, bool problems) {
  std::lock_guard lock(mutex_);
  ClearProgress();
  if (interrupted) {
    Note("interrupted; " + std::to_string(notStarted) + " " + ScansWord(notStarted) +
         " not started");
  }
  if (json_) Print(JsonSummary(counts_, check_, interrupted));
  if (stdoutError_ != 0) Note("standard output: " + platform::DescribeError(stdoutError_));
  for (const std::string& line : SummaryLines(counts_, failedScans_, check_, shard_)) Note(line);
  if (interrupted) return 130;
  return counts_.failed > 0 || problems || stdoutError_ != 0 ? 1 : 0;
}
