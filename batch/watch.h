#pragma once
// quelbex-batch --watch: what --update does over the folders, then a loop over the events of the
// folders (platform/watch.h), or over rescans with --poll: each scan that has settled is listed,
// planned and run as a batch of its own, with --update's rule, so that what is up to date stays
// and nothing is converted twice.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/console.h"
#include "batch/manifest.h"
#include "batch/options.h"
#include "batch/scan_list.h"
#include "platform/file.h"

/// Whether |a| and |b| are one version of a file: a regular file both times, of the same
/// identity, size and modification time.
bool SameVersion(const platform::PathInfo& a, const platform::PathInfo& b);

/// Whether a scan that failed with the system's error code |error| is tried again as it is: what
/// the system refused (no space left, no permission, a read-only or failing disk) may pass with
/// no change to the scan. 0, a refusal of the scan's content or of the plan, waits for a new
/// version.
bool TriedAgainUnchanged(platform::ErrorCode error);

/// The wait before trying again a scan that has failed |failures| times in a row that way: a
/// second, doubled each time, at most a minute.
std::chrono::seconds RetryDelay(int failures);

/// The scans noticed and not yet taken, each until it has rested for the settle time. Times and
/// facts come in as values, so that a table of cases tests it without a disk or a clock.
class SettleQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SettleQueue(Clock::duration settle) : settle_(settle) {}

  /// |item| changed at |now|, and the system said |info| of it then. |finished|: its writer
  /// closed it, it was moved in whole, or a listing found it; with a settle time of 0 only such
  /// a scan is taken, at once, and one that is being written waits for its close.
  void Notice(const ScanItem& item, const platform::PathInfo& info, bool finished,
              Clock::time_point now);

  /// |item|, as |info| tells of it, is due again at |due|: a scan to be tried again as it is.
  void Again(const ScanItem& item, const platform::PathInfo& info, Clock::time_point due);

  /// When the next scan is due, or nothing while none is.
  std::optional<Clock::time_point> NextDue() const;

  /// The scans due by |now| that |look| (what the system says of a path now) shows as they were
  /// last noticed. One that changed since rests again; one that is gone, or is no regular file
  /// any more, is dropped.
  std::vector<ScanItem> TakeDue(Clock::time_point now,
                                const std::function<platform::PathInfo(const std::string&)>& look);

  std::size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    ScanItem item;
    platform::PathInfo seen;
    Clock::time_point due;
  };
  Clock::duration settle_;
  // By scan path and path below its folder: one file below two folders watched is two scans.
  std::map<std::pair<std::string, std::string>, Pending> pending_;
};

/// Runs the watch over the folders of |options| until |stop| is set (status 130) or no folder is
/// left to watch (status 1); 2 when a name on the command line is no folder. Failures, records and
/// the summary go through |console|; the summary and the status are of each scan's last outcome,
/// from the records that the watch keeps of its passes. Each pass's records of images go to
/// |manifest| where it is given (open, for appending), which is flushed after the pass.
int RunWatch(const BatchOptions& options, Console& console, std::atomic<bool>& stop,
             ManifestWriter* manifest = nullptr);
