#pragma once
// What a batch shows while it runs, behind one lock shared by the workers and the main thread: the
// records on standard output, in the plan's order, the lines of failures as they happen and the
// progress line on standard error, and the summary at the end. It prints what it is given and
// keeps none of it for others: the run returns its records, and the summary and the exit status
// are made from them.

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

  /// The records of a plan of |scans| come next, each with its place in the plan: each one's line
  /// on standard output waits for those of the scans before it, so that the same plan prints the
  /// same lines however its workers end. A failure is said on standard error as it comes.
  void Order(std::size_t scans);

  /// Prints the lines held back for scans never started (after a stop): the plan's records end.
  void Release();

  /// A conversion that Started ended with |record|, the |index|-th of the plan.
  void Ended(std::size_t index, const ScanRecord& record, const std::atomic<std::uint64_t>* read);

  /// The outcome of the |index|-th scan of the plan, which was never started.
  void Record(std::size_t index, const ScanRecord& record);

  /// From now on each conversion also gets a line on standard error, naming the scan and the
  /// time it took (a watch, which has no progress line).
  void SayConversions();

  /// From now on every line on standard error starts with the local time (a watch's log).
  void StampTimes();

  /// -v: each scan that ends gets a line on standard error (ScanLine).
  void SayEveryScan();

  /// "quelbex-batch: <path>: <what>" on standard error, the path quoted for a terminal.
  void Error(const std::string& path, const std::string& what);

  /// "quelbex-batch: <line>" on standard error.
  void Note(const std::string& line);

  /// The record of a scan set aside by --exclude, with --json.
  void Excluded(const ScanRecord& record);

  /// The record of a scan that --verify did not list (one gone since its conversion), after the
  /// plan's: its JSON or its line.
  void Unlisted(const ScanRecord& record);

  /// Redraws the progress line, where there is one.
  void DrawProgress();

  /// Prints the summary of |tally|, the batch's records (when |interrupted|, with |notStarted|
  /// conversions never begun). Returns false where a line could not be written to standard
  /// output, which it has said then: a failure of the batch. |noneFound|: the listing found no
  /// scan, which the summary says.
  bool Finish(const Tally& tally, bool interrupted, std::size_t notStarted, bool noneFound = false);

 private:
  void RecordLocked(std::size_t index, const ScanRecord& record);
  void ErrorLocked(const std::string& path, const std::string& what);
  void Print(const std::string& line);
  void ClearProgress();

  const Task task_;
  const bool json_;
  const bool progress_;
  const std::optional<ArrayShard> shard_;
  bool sayConversions_ = false;
  bool stampTimes_ = false;
  bool sayEveryScan_ = false;

  std::mutex mutex_;
  std::size_t total_ = 0;  // conversions or checks to run
  std::size_t ended_ = 0;
  std::uint64_t bytesTotal_ = 0;
  std::uint64_t bytesEnded_ = 0;
  std::vector<const std::atomic<std::uint64_t>*> running_;  // bytes read by each running scan
  std::string current_;
  // The line on standard output of each scan of the plan that ended ("" for none) and not yet
  // printed, and the first one not printed.
  std::vector<std::optional<std::string>> held_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::size_t drawn_ = 0;  // characters of the progress line on the screen
  int stdoutError_ = 0;    // a system error code
};
