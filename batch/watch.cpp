#include "batch/watch.h"

#include <algorithm>
#include <set>
#include <utility>

#include "batch/listing.h"
#include "batch/plan.h"
#include "batch/run.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/watch.h"

namespace fs = std::filesystem;
using Clock = SettleQueue::Clock;

namespace {

// A scan as the watch knows it: its path, and its path below the folder it was found in.
std::pair<std::string, std::string> KeyOf(const ScanItem& item) {
  return {item.scan, platform::TextOf(item.relative)};
}

}  // namespace

bool SameVersion(const platform::PathInfo& a, const platform::PathInfo& b) {
  return a.kind == platform::Kind::kRegular && b.kind == platform::Kind::kRegular && a.id == b.id &&
         a.bytes == b.bytes && a.modified == b.modified;
}

bool TriedAgainUnchanged(platform::ErrorCode error) {
  return error != 0 && error != platform::kInterrupted;
}

std::chrono::seconds RetryDelay(int failures) {
  constexpr int kDoublings = 6;  // 64 s: past the minute
  return std::min(std::chrono::seconds(std::int64_t{1} << std::clamp(failures - 1, 0, kDoublings)),
                  std::chrono::seconds(60));
}

void SettleQueue::Notice(const ScanItem& item, const platform::PathInfo& info, bool finished,
                         Clock::time_point now) {
  // With no settle time only a writer's close (or a whole file) says a scan is done; until the
  // next close, a scan being written is due never.
  Clock::time_point due =
      settle_ > Clock::duration::zero() || finished ? now + settle_ : Clock::time_point::max();
  pending_.insert_or_assign(KeyOf(item), Pending{item, info, due});
}

void SettleQueue::Again(const ScanItem& item, const platform::PathInfo& info,
                        Clock::time_point due) {
  pending_.insert_or_assign(KeyOf(item), Pending{item, info, due});
}

std::optional<Clock::time_point> SettleQueue::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [scan, pending] : pending_) {
    if (pending.due != Clock::time_point::max() && (!next || pending.due < *next)) {
      next = pending.due;
    }
  }
  return next;
}

std::vector<ScanItem> SettleQueue::TakeDue(
    Clock::time_point now, const std::function<platform::PathInfo(const std::string&)>& look) {
  std::vector<ScanItem> taken;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& pending = it->second;
    if (pending.due > now) {
      ++it;
      continue;
    }
    platform::PathInfo info = look(pending.item.scan);
    if (info.kind != platform::Kind::kRegular) {
      it = pending_.erase(it);
    } else if (SameVersion(info, pending.seen)) {
      taken.push_back(std::move(pending.item));
      it = pending_.erase(it);
    } else {
      // Written with no event seen (another machine's write, or --poll): it rests again.
      pending.seen = info;
      pending.due = settle_ > Clock::duration::zero() ? now + settle_ : Clock::time_point::max();
      ++it;
    }
  }
  return taken;
}

namespace {

// Where the system can't tell of changes, the folders are looked at this often.
constexpr auto kFallbackPoll = std::chrono::seconds(5);

platform::PathInfo Look(const std::string& path) {
  return platform::InfoAt(path.c_str());
}

class Watcher {
 public:
  Watcher(const BatchOptions& options, Console& console, std::atomic<bool>& stop,
          ManifestWriter* manifest)
      : options_(options),
        console_(console),
        stop_(stop),
        manifest_(manifest),
        queue_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.settleSeconds))) {
    options_.update = true;
  }

  int Run();

 private:
  ScanItem ItemAt(std::size_t top, const std::string& relative) const {
    return {platform::TextOf(platform::PathOf(tops_[top]) / platform::PathOf(relative)),
            platform::PathOf(relative), std::nullopt};
  }
  void SayOnce(const std::string& path, const std::string& what);
  bool StillThere(std::size_t top);
  void Notice(const ScanItem& item, const platform::PathInfo& info, bool finished);
  std::vector<ScanItem> Search(std::size_t top, const std::string& relative);
  void Take(const std::vector<platform::WatchEvent>& events);
  void FallBack(const std::string& folder, const std::string& why);
  void Rescan(bool compare);
  std::optional<PlanRun> Pass(std::vector<ScanItem> items, bool first);
  void Keep(const std::optional<PlanRun>& run);

  BatchOptions options_;
  Console& console_;
  std::atomic<bool>& stop_;
  ManifestWriter* manifest_;  // --manifest, appended to after each pass
  std::vector<std::string> tops_;
  std::vector<bool> gone_;
  std::vector<platform::FileId> topIds_;         // each folder as it was when the watch began
  std::optional<platform::FolderWatch> events_;  // the waits go through it, polling or not
  bool polling_ = false;
  Clock::duration pollEvery_{};
  Clock::time_point nextPoll_;
  SettleQueue queue_;
  std::map<std::string, platform::PathInfo> seen_;  // --poll: each scan as the last look found it
  // The image of each scan run, by the name of the image (PathKey), for the collisions with it.
  std::map<std::string, std::map<std::string, std::string>> byImage_;
  Tally tally_{true};  // of every pass's records; a scan still being written is incomplete
  // By scan and image: the version of each scan refused last, and how many times in a row each
  // one has failed where the system refused a call.
  std::map<std::pair<std::string, std::string>, platform::PathInfo> refused_;
  std::map<std::pair<std::string, std::string>, int> failures_;
  std::set<std::pair<std::string, std::string>> said_;
  std::size_t notStarted_ = 0;
  bool problems_ = false;
};

void Watcher::SayOnce(const std::string& path, const std::string& what) {
  problems_ = true;
  if (said_.emplace(path, what).second) console_.Error(path, what);
}

// Whether the path of folder |top| still names the folder that the watch began with: one removed,
// unmounted (its mount point left behind) or replaced (a link pointed elsewhere) is gone.
bool Watcher::StillThere(std::size_t top) {
  if (gone_[top]) return false;
  platform::PathInfo folder = Look(tops_[top]);
  if (folder.kind == platform::Kind::kFolder && folder.id == topIds_[top]) return true;
  gone_[top] = true;
  SayOnce(tops_[top], "the watched folder is gone (removed, moved or unmounted)");
  return false;
}

void Watcher::Notice(const ScanItem& item, const platform::PathInfo& info, bool finished) {
  if (info.kind == platform::Kind::kStream) {
    // Reading it would wait for a writer that may never come.
    SayOnce(item.scan, "not a regular file; skipped");
  } else if (info.kind == platform::Kind::kRegular) {
    queue_.Notice(item, info, finished, Clock::now());
  }
}

// The scans in the folder |relative| of top |top| and, with -r, below it, as a batch lists them.
std::vector<ScanItem> Watcher::Search(std::size_t top, const std::string& relative) {
  std::vector<ScanItem> found;
  std::vector<ListingProblem> problems;
  ScanItem folder = ItemAt(top, relative);
  AddScans(folder.scan, options_.recursive, found, problems);
  for (const ListingProblem& problem : problems) SayOnce(problem.path, problem.what);
  for (ScanItem& item : found) {
    if (!relative.empty()) item.relative = folder.relative / item.relative;
  }
  return found;
}

void Watcher::FallBack(const std::string& folder, const std::string& why) {
  polling_ = true;
  pollEvery_ = std::chrono::duration_cast<Clock::duration>(kFallbackPoll);
  nextPoll_ = Clock::now() + pollEvery_;
  events_.emplace();  // no folder in it: only the waits
  console_.Error(folder, "can't watch for changes: " + why + "; looking every " +
                             std::to_string(kFallbackPoll.count()) + " seconds instead");
}

void Watcher::Take(const std::vector<platform::WatchEvent>& events) {
  // The last word on each scan, with one look at it for all the events of one wait: a writer
  // gives many.
  std::map<std::pair<std::string, std::string>, std::pair<ScanItem, bool>> changed;
  std::set<std::size_t> looked;  // the tops whose path was looked at in this wait
  for (const platform::WatchEvent& event : events) {
    if (event.change == platform::WatchChange::kOverflow) {
      Rescan(false);
      continue;
    }
    if (event.top >= tops_.size() || gone_[event.top]) continue;
    // The events are of the folder the watch began with, the names of the path as it is now.
    if (looked.insert(event.top).second && !StillThere(event.top)) continue;
    ScanItem item = ItemAt(event.top, event.relative);
    switch (event.change) {
      case platform::WatchChange::kWritten:
      case platform::WatchChange::kFinished:
        // Where no close is told, no event says more than another.
        if (IsScanName(platform::TextOf(item.relative.filename()))) {
          changed.insert_or_assign(
              KeyOf(item), std::pair{item, event.change == platform::WatchChange::kFinished ||
                                               !platform::FolderWatch::TellsOfClose()});
        }
        break;
      case platform::WatchChange::kRemoved:
        // Nothing to do: a scan that is gone is dropped when it is due, or never noticed.
        break;
      case platform::WatchChange::kFolder:
        // Scans may be in it already: written before its watch began, or moved in with it.
        for (const ScanItem& found : Search(event.top, event.relative)) {
          changed.insert_or_assign(KeyOf(found), std::pair{found, true});
        }
        break;
      case platform::WatchChange::kGone:
        gone_[event.top] = true;
        SayOnce(tops_[event.top], "the watched folder is gone (removed, moved or unmounted)");
        break;
      case platform::WatchChange::kFailed:
        if (!polling_) {
          FallBack(tops_[event.top], event.why);
          Rescan(false);
        }
        break;
      case platform::WatchChange::kOverflow: break;
    }
  }
  for (const auto& [key, change] : changed) {
    Notice(change.first, Look(key.first), change.second);
  }
}

// Looks at every folder again. |compare|: only the scans new or changed since the last look
// are noticed (--poll); otherwise all of them (after lost events), --update deciding.
void Watcher::Rescan(bool compare) {
  std::map<std::string, platform::PathInfo> now;
  for (std::size_t top = 0; top < tops_.size(); ++top) {
    if (!StillThere(top)) continue;
    for (const ScanItem& item : Search(top, "")) {
      platform::PathInfo info = item.info ? *item.info : Look(item.scan);
      auto before = seen_.find(item.scan);
      if (!compare || before == seen_.end() || !SameVersion(before->second, info)) {
        Notice(item, info, true);
      }
      now.insert_or_assign(item.scan, info);
    }
  }
  seen_ = std::move(now);
}

// Lists |items|, plans them with --update's rule and runs them, giving back the records; nothing
// where none of them was to run. The plan also sees the scans run before whose images have the
// names of these ones' (-o over folders that hold scans of one name), so that two scans of one
// image are refused as in a batch. At |first|, a scan written within the settle time is left to
// settle, as its events come.
std::optional<PlanRun> Watcher::Pass(std::vector<ScanItem> items, bool first) {
  std::map<std::pair<std::string, std::string>, ScanItem> mine;  // by KeyOf
  std::map<std::pair<std::string, std::string>, ScanItem> jobs;  // the same, by scan and image
  Listing listing;
  PathKeys keys;
  const auto settle = static_cast<std::int64_t>(
      options_.settleSeconds * static_cast<double>(platform::FileTimeUnitsPerSecond()));
  for (ScanItem& item : items) {
    // What a search saw of a scan is old by the time it has settled: it is looked at again.
    if (!first) item.info.reset();
    if (first && polling_)
      seen_.insert_or_assign(item.scan, item.info ? *item.info : Look(item.scan));
    ListedScan scan = ListScan(item, options_, keys);
    const platform::PathInfo& info = scan.scanFacts.info;
    if (first && info.kind == platform::Kind::kRegular &&
        platform::FileClockNow() - info.modified < settle) {
      queue_.Notice(item, info, true, Clock::now());
      continue;
    }
    // A refusal is said once for each version of a scan.
    auto refused = refused_.find({scan.scan, scan.image});
    if (refused != refused_.end() && SameVersion(refused->second, info)) continue;
    if (!mine.insert_or_assign(KeyOf(item), item).second) continue;
    jobs.insert_or_assign({scan.scan, scan.image}, item);
    listing.scans.push_back(std::move(scan));
  }
  if (mine.empty()) return std::nullopt;
  listing.standardOutput = platform::StandardStreamFile(platform::StandardStream::kOutput);
  listing.standardError = platform::StandardStreamFile(platform::StandardStream::kError);
  SilenceStreamsThatAreScans(listing);

  // The scans run before whose images have the names of these ones' take part in the plan's
  // checks of collisions: each as it is now (gone since, it is forgotten), its image the file of
  // this pass's image of that name.
  std::map<std::string, std::string> imageKeys;
  std::map<std::string, platform::PathInfo> versions;
  std::vector<ListedScan> earlier;
  for (const ListedScan& scan : listing.scans) {
    versions.emplace(scan.scan, scan.scanFacts.info);
    std::string key = keys.KeyOf(scan.image);
    imageKeys.emplace(scan.scan, key);
  }
  std::set<std::string> taken;  // the image keys of this pass whose earlier scans are in |earlier|
  for (const ListedScan& scan : listing.scans) {
    const std::string& key = imageKeys.at(scan.scan);
    auto same = byImage_.find(key);
    if (same == byImage_.end() || !taken.insert(key).second) continue;
    for (auto it = same->second.begin(); it != same->second.end();) {
      if (jobs.count({it->first, it->second})) {
        ++it;
        continue;
      }
      ListedScan other;
      other.scan = it->first;
      other.image = it->second;
      other.scanFacts.info = Look(other.scan);
      if (other.scanFacts.info.kind == platform::Kind::kMissing) {
        it = same->second.erase(it);  // removed since
        continue;
      }
      other.imageFacts = scan.imageFacts;
      earlier.push_back(std::move(other));
      ++it;
    }
  }

  std::vector<PlannedScan> plan = PlanBatch(std::move(listing.scans),
                                            {.update = true,
                                             .standardOutput = listing.standardOutput,
                                             .standardError = listing.standardError},
                                            std::move(earlier));
  // One up to date that was seen before says nothing.
  std::erase_if(plan, [&](const PlannedScan& planned) {
    return planned.step == Step::kUpToDate && tally_.LastOutcome(planned.scan, planned.image);
  });
  if (manifest_) {
    std::set<std::string> rewritten;
    for (PlannedScan& planned : plan) {
      if (planned.step != Step::kConvert) continue;
      // The watched folders may hold the manifest itself, under any name.
      for (const std::string& path : {*options_.manifest, ChecksumPath(*options_.manifest)}) {
        if (SameFile(planned.image, path) || SameFile(planned.scan, path)) {
          planned.step = Step::kRefused;
          planned.refusal = path + " is the manifest, which is written as the images are";
        }
      }
      if (planned.step == Step::kConvert) rewritten.insert({planned.scan, planned.image});
    }
    if (auto failure = manifest_->Forget(rewritten)) SayOnce(failure->path, failure->what);
  }
  PlanRun run = RunPlan(plan, options_, console_, stop_, {.manifest = manifest_});
  if (manifest_) {
    if (auto failure = manifest_->Flush()) SayOnce(failure->path, failure->what);
  }
  for (std::size_t index = 0; index < plan.size(); ++index) {
    const PlannedScan& planned = plan[index];
    // One not started keeps what was recorded of it before, if anything.
    std::optional<Outcome> outcome = run.records[index]
                                         ? std::optional(run.records[index]->outcome)
                                         : tally_.LastOutcome(planned.scan, planned.image);
    if (!outcome) continue;
    const std::pair job{planned.scan, planned.image};
    // What the system refused is tried again, each time a little later; a refusal of the scan
    // itself waits for a new version.
    if (run.records[index] && *outcome == Outcome::kFailed &&
        TriedAgainUnchanged(run.records[index]->error)) {
      queue_.Again(jobs.at(job), versions.at(planned.scan),
                   Clock::now() + RetryDelay(++failures_[job]));
      refused_.erase(job);
    } else if (*outcome == Outcome::kFailed) {
      refused_.insert_or_assign(job, versions.at(planned.scan));
      failures_.erase(job);
    } else {
      refused_.erase(job);
      failures_.erase(job);
    }
    byImage_[imageKeys.at(planned.scan)].insert_or_assign(planned.scan, planned.image);
  }
  return run;
}

int Watcher::Run() {
  console_.StampTimes();  // a service's log
  bool usable = true;
  for (const std::string& input : options_.inputs) {
    if (!platform::IsFolder(input.c_str())) {
      console_.Error(input, "not a folder; --watch watches folders");
      usable = false;
    }
  }
  if (!usable) return 2;
  // One folder named twice ("in", "./in") is watched once: the system would give one watch for
  // both, and its end would be told of one of them alone.
  for (const std::string& input : options_.inputs) {
    platform::FileId id = Look(input).id;
    if (std::find(topIds_.begin(), topIds_.end(), id) != topIds_.end()) continue;
    tops_.push_back(input);
    topIds_.push_back(id);
  }
  gone_.assign(tops_.size(), false);
  if (!options_.quiet) console_.SayConversions();

  // Watched first, then listed: a scan that comes in between is in both, never in neither.
  events_.emplace();
  if (options_.pollSeconds) {
    polling_ = true;
    pollEvery_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(*options_.pollSeconds));
    nextPoll_ = Clock::now() + pollEvery_;
  } else {
    for (const std::string& top : tops_) {
      if (auto why = events_->Watch(top, options_.recursive)) {
        FallBack(top, *why);
        break;
      }
    }
  }
  std::vector<ScanItem> items;
  for (std::size_t top = 0; top < tops_.size(); ++top) {
    for (ScanItem& item : Search(top, "")) items.push_back(std::move(item));
  }
  Keep(Pass(std::move(items), true));
  const std::size_t upToDate = tally_.counts().upToDate;
  console_.Note("watching " + std::to_string(tops_.size()) +
                (tops_.size() == 1 ? " folder, " : " folders, ") + std::to_string(upToDate) + " " +
                ScansWord(upToDate) + " up to date; stop with Ctrl-C or SIGTERM");

  while (!stop_.load() && std::find(gone_.begin(), gone_.end(), false) != gone_.end()) {
    std::optional<Clock::time_point> until = queue_.NextDue();
    if (polling_ && (!until || nextPoll_ < *until)) until = nextPoll_;
    std::optional<std::chrono::milliseconds> timeout;
    if (until) {
      timeout = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(*until - Clock::now(), Clock::duration::zero()));
    }
    std::vector<platform::WatchEvent> events = events_->Wait(stop_, timeout);
    if (stop_.load()) break;
    Take(events);
    if (polling_ && Clock::now() >= nextPoll_) {
      Rescan(true);
      nextPoll_ = Clock::now() + pollEvery_;
    }
    std::vector<ScanItem> due = queue_.TakeDue(Clock::now(), Look);
    if (!due.empty()) Keep(Pass(std::move(due), false));
  }
  bool interrupted = stop_.load();
  bool printed =
      console_.Finish(tally_, interrupted, interrupted ? notStarted_ + queue_.size() : 0);
  return ExitStatus(tally_.counts(), interrupted, problems_ || !printed);
}

// Adds the records of a pass that ran (in its plan's order) to those of the passes before.
void Watcher::Keep(const std::optional<PlanRun>& run) {
  if (!run) return;
  for (const std::optional<ScanRecord>& record : run->records) {
    if (record) tally_.Add(*record);
  }
  notStarted_ = run->notStarted;
}

}  // namespace

int RunWatch(const BatchOptions& options, Console& console, std::atomic<bool>& stop,
             ManifestWriter* manifest) {
  return Watcher(options, console, stop, manifest).Run();
}
