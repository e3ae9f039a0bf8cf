#pragma once
// What a batch shows while it runs, behind one lock shared by the workers and the main thread: the
// records on standard output, the lines of failures and the progress line on standard error, and
// the summary at the end. It prints what it is given and keeps none of it for others: the run
// returns its records, and the summary and the exit status are made from them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/report.h"

class Console {
 public:
  /// |task| and |json| choose the records printed; |progress| draws the progress line (standard
  /// error is a terminal and -q was not given); |shard|, the shard that --shard auto found, is
  /// named in the summary.
  Console(Task task, bool json, bool progress, std::optional<ArrayShard> shard = std::nullopt);

  /// Starts the clock of the progress line over |total| conversions of |bytesTotal| bytes.
  void Begin(std::size_t total, std::uint64_t bytesTotal);

  /// A conversion began; |read| counts the bytes of its scan read so far.
  void Started(const std::string& scan, const std::atomic<std::uint64_t>* read);

  /// A conversion that Started ended with |record|.
  void Ended(const ScanRecord& record, const std::atomic<std::uint64_t>* read);

  /// Prints the outcome of a scan that was never started.
  void Record(const ScanRecord& record);

  /// From now on each conversion also gets a line on standard error, naming the scan and the
  /// time it took (a watch, which has no progress line).
  void SayConversions();

  /// "quelbex-batch: <path>: <what>" on standard error, the path quoted for a terminal.
  void Error(const std::string& path, const std::string& what);

  /// "quelbex-batch: <line>" on standard error.
  void Note(const std::string& line);

  /// Redraws the progress line, where there is one.
  void DrawProgress();

  /// Prints the summary of |tally|, the batch's records (when |interrupted|, with |notStarted|
  /// conversions never begun). Returns false where a line could not be written to standard
  /// output, which it has said then: a failure of the batch.
  bool Finish(const Tally& tally, bool interrupted, std::size_t notStarted);

 private:
  void RecordLocked(const ScanRecord& record);
  void ErrorLocked(const std::string& path, const std::string& what);
  void Print(const std::string& line);
  void ClearProgress();

  const Task task_;
  const bool json_;
  const bool progress_;
  const std::optional<ArrayShard> shard_;
  bool sayConversions_ = false;

  std::mutex mutex_;
  std::size_t total_ = 0;  // conversions or checks to run
  std::size_t ended_ = 0;
  std::uint64_t bytesTotal_ = 0;
  std::uint64_t bytesEnded_ = 0;
  std::vector<const std::atomic<std::uint64_t>*> running_;  // bytes read by each running scan
  std::string current_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::size_t drawn_ = 0;  // characters of the progress line on the screen
  int stdoutError_ = 0;    // a system error code
};
