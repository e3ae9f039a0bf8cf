#include "batch/console.h"

#include <algorithm>
#include <utility>

#include "platform/file.h"
#include "platform/process.h"

namespace {

// Where the terminal's width can't be told, the progress line keeps to the width of the oldest.
constexpr std::size_t kProgressWidth = 79;

}  // namespace

Console::Console(Task task, bool json, bool progress, std::optional<ArrayShard> shard)
    : task_(task), json_(json), progress_(progress), shard_(std::move(shard)) {}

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

void Console::Order(std::size_t scans) {
  std::lock_guard lock(mutex_);
  held_.assign(scans, std::nullopt);
  next_ = 0;
}

void Console::Release() {
  std::lock_guard lock(mutex_);
  for (; next_ < held_.size(); ++next_) {
    if (held_[next_] && !held_[next_]->empty()) Print(*held_[next_]);
  }
  held_.clear();
  next_ = 0;
}

void Console::Ended(std::size_t index, const ScanRecord& record,
                    const std::atomic<std::uint64_t>* read) {
  std::lock_guard lock(mutex_);
  running_.erase(std::find(running_.begin(), running_.end(), read));
  ++ended_;
  bytesEnded_ += record.bytes.value_or(0);
  RecordLocked(index, record);
}

void Console::Record(std::size_t index, const ScanRecord& record) {
  std::lock_guard lock(mutex_);
  RecordLocked(index, record);
}

void Console::SayConversions() {
  std::lock_guard lock(mutex_);
  sayConversions_ = true;
}

void Console::StampTimes() {
  std::lock_guard lock(mutex_);
  stampTimes_ = true;
}

void Console::SayEveryScan() {
  std::lock_guard lock(mutex_);
  sayEveryScan_ = true;
}

void Console::RecordLocked(std::size_t index, const ScanRecord& record) {
  // With --check a refusal is the answer asked for, given in the record, as are the answers of
  // --verify.
  const bool failed = record.outcome == Outcome::kFailed ||
                      (record.outcome == Outcome::kInterrupted && task_ == Task::kConvert);
  // In a watch, a scan that its writer is still at is taken again when it settles.
  if (sayConversions_ && StillBeingWritten(record)) {
    Note(TerminalName(record.scan) + ": incomplete so far; converted when complete");
  } else {
    if (failed) ErrorLocked(record.scan, record.reason);
    if (sayEveryScan_ || (record.outcome == Outcome::kConverted && sayConversions_)) {
      Note(ScanLine(record));
    }
  }
  // A conversion's warnings belong to the live log, as its failure does.
  if (record.outcome == Outcome::kConverted) {
    for (const std::string& warning : record.warnings) ErrorLocked(record.scan, warning);
  }
  std::string line = json_                                              ? JsonRecord(record)
                     : task_ == Task::kCheck                            ? CheckLine(record)
                     : task_ == Task::kVerify || task_ == Task::kRepair ? VerifyLine(record)
                                                                        : std::string();
  held_.at(index) = std::move(line);
  // The workers take the scans in the plan's order: a line waits only for the scans before it
  // that are still running.
  for (; next_ < held_.size() && held_[next_]; ++next_) {
    if (!held_[next_]->empty()) Print(*held_[next_]);
    held_[next_]->clear();
  }
}

void Console::Excluded(const ScanRecord& record) {
  std::lock_guard lock(mutex_);
  if (json_) Print(JsonRecord(record));
}

void Console::Unlisted(const ScanRecord& record) {
  std::lock_guard lock(mutex_);
  Print(json_ ? JsonRecord(record) : VerifyLine(record));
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
  std::string stamp = stampTimes_ ? platform::LocalTimeNow() + " " : std::string();
  platform::WriteStandardError(stamp + "quelbex-batch: " + line + "\n");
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

bool Console::Finish(const Tally& tally, bool interrupted, std::size_t notStarted, bool noneFound) {
  std::lock_guard lock(mutex_);
  ClearProgress();
  if (interrupted) {
    Note("interrupted; " + std::to_string(notStarted) + " " + ScansWord(notStarted) +
         " not started");
  }
  Counts counts = tally.counts();
  counts.notStarted = notStarted;
  if (json_) Print(JsonSummary(counts, task_, interrupted));
  if (stdoutError_ != 0) Note("standard output: " + platform::DescribeError(stdoutError_));
  for (const std::string& line :
       SummaryLines(counts, tally.FailedScans(), task_, shard_, noneFound)) {
    Note(line);
  }
  return stdoutError_ == 0;
}
