#pragma once
// What a batch shows while it runs, behind one lock shared by the workers and the main thread: the
// records on standard output, the lines of failures and the progress line on standard error, the
// counts, and the summary at the end.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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
  /// named in the summary; |keepRecords| keeps every record for Records().
  Console(Task task, bool json, bool progress, std::optional<ArrayShard> shard = std::nullopt,
          bool keepRecords = false);

  /// Starts the clock of the progress line over |total| conversions of |bytesTotal| bytes.
  void Begin(std::size_t total, std::uint64_t bytesTotal);

  /// A conversion began; |read| counts the bytes of its scan read so far.
  void Started(const std::string& scan, const std::atomic<std::uint64_t>* read);

  /// A conversion that Started ended with |record|.
  void Ended(const ScanRecord& record, const std::atomic<std::uint64_t>* read);

  /// Counts and prints the outcome of a scan that was never started.
  void Record(const ScanRecord& record);

  /// From now on each conversion also gets a line on standard error, naming the scan and the
  /// time it took (a watch, which has no progress line).
  void SayConversions();

  /// The outcome recorded last for |scan| into |image|, if any.
  std::optional<Outcome> LastOutcome(const std::string& scan, const std::string& image);

  /// "quelbex-batch: <path>: <what>" on standard error, the path quoted for a terminal.
  void Error(const std::string& path, const std::string& what);

  /// "quelbex-batch: <line>" on standard error.
  void Note(const std::string& line);

  /// Redraws the progress line, where there is one.
  void DrawProgress();

  /// Prints the summary of each scan's last outcome (a watch may record a scan more than once)
  /// and returns the exit status: 130 when |interrupted| (with |notStarted| conversions never
  /// begun), 1 when a scan's last outcome is a failure or |problems| were met, 0 otherwise.
  int Finish(bool interrupted, std::size_t notStarted, bool problems);

  /// The records kept so far, in the order they ended, and the counts; for the report, once no
  /// worker runs.
  const std::vector<ScanRecord>& Records() const { return records_; }
  const Counts& Totals() const { return counts_; }

 private:
  void RecordLocked(const ScanRecord& record);
  void Count(const std::pair<std::string, std::string>& key, Outcome outcome, bool add);
  void ErrorLocked(const std::string& path, const std::string& what);
  void Print(const std::string& line);
  void ClearProgress();

  const Task task_;
  const bool json_;
  const bool progress_;
  const std::optional<ArrayShard> shard_;
  const bool keepRecords_;
  bool sayConversions_ = false;

  std::mutex mutex_;
  Counts counts_;  // of the last outcome of each scan and image
  std::map<std::pair<std::string, std::string>, Outcome> last_;   // by scan and image
  std::vector<std::pair<std::string, std::string>> failedScans_;  // in the order they failed
  std::vector<ScanRecord> records_;                               // with |keepRecords_|
  std::size_t total_ = 0;                                         // conversions or checks to run
  std::size_t ended_ = 0;
  std::uint64_t bytesTotal_ = 0;
  std::uint64_t bytesEnded_ = 0;
  std::vector<const std::atomic<std::uint64_t>*> running_;  // bytes read by each running scan
  std::string current_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::size_t drawn_ = 0;  // characters of the progress line on the screen
  int stdoutError_ = 0;    // a system error code
};
