#include "batch/run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "batch/pool.h"
#include "converter/driver.h"
#include "formats/img_file.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

// Reads the list until it ends, or until |stop| is set: an interruption cuts a read that waits
// short, and the caller then tells a stop from a failure by |stop|.
bool ReadList(const std::string& path, const std::atomic<bool>& stop, std::string& text,
              std::string& why) {
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!file) {
    why = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  std::size_t got = 0;
  while (!stop.load() && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
  }
  bool failed = std::ferror(file) != 0;
  if (failed) why = std::strerror(errno);
  if (file != stdin) std::fclose(file);
  return !failed;
}

// What the system says of |path|: |known| where the listing has asked it already.
FileFacts FactsAt(const std::string& path, PathKeys& keys,
                  const std::optional<platform::PathInfo>& known = std::nullopt) {
  FileFacts facts;
  facts.info = known ? *known : platform::InfoAt(path.c_str());
  // Only a file that does not exist is known by its name.
  if (facts.info.kind == platform::Kind::kMissing) facts.nameKey = keys.KeyOf(path);
  return facts;
}

// Creates |folder| and each missing folder above it, each flushed into its parent: a power loss
// must not take away a folder of images that were reported converted.
bool MakeFolders(const fs::path& folder, std::string& why) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    std::error_code error;
    if (fs::is_directory(at, error)) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code error;
    // A folder that another run made meanwhile is as good as our own.
    std::string name = platform::TextOf(*it);
    if (!fs::create_directory(*it, error) && error) {
      why = "can't create the folder " + name + ": " + error.message();
      return false;
    }
    if (platform::ErrorCode flushError = platform::FlushFolderOf(name.c_str())) {
      why = "can't flush the folder " + name +
            " into its parent: " + platform::DescribeError(flushError);
      return false;
    }
  }
  return true;
}

}  // namespace

Listing ListScans(const BatchOptions& options, const std::atomic<bool>& stop) {
  Listing listing;
  listing.standardOutput = platform::StandardStreamFile(platform::StandardStream::kOutput);
  listing.standardError = platform::StandardStreamFile(platform::StandardStream::kError);
  std::vector<std::string> inputs = options.inputs;
  for (const std::string& list : options.filesFrom) {
    std::string text;
    std::string why;
    bool listed = false;
    {
      platform::WakeableThread wakeable;  // Windows: the interruption's handler cancels the read
      listed = ReadList(list, stop, text, why);
    }
    // Interrupted, the batch lists nothing (the last name of a list may be cut short), starts
    // nothing, and ends as after any interruption.
    if (stop.load()) return Listing{};
    if (!listed) {
      listing.problems.push_back({list, "can't read the list: " + why});
      listing.listUnreadable = true;
      return listing;
    }
    for (std::string& name : SplitNames(text, options.nulSeparated)) {
      inputs.push_back(std::move(name));
    }
  }
  std::vector<ScanItem> found;
  for (const std::string& input : inputs) {
    AddScans(input, options.recursive, found, listing.problems);
  }
  PathKeys keys;
  for (ScanItem& item : found) {
    ListedScan scan;
    scan.image = ImagePathFor(item, options.outputDir);
    scan.scanFacts = FactsAt(item.scan, keys, item.info);
    scan.imageFacts = FactsAt(scan.image, keys);
    // The header of an image is read only where --update may keep it.
    if (options.update && scan.imageFacts.info.kind == platform::Kind::kRegular &&
        scan.imageFacts.info.modified >= scan.scanFacts.info.modified) {
      scan.imageFacts.completeImage = ReadCompleteImgDimensions(scan.image.c_str());
    }
    scan.scan = std::move(item.scan);
    listing.scans.push_back(std::move(scan));
  }
  return listing;
}

void SilenceStreamsThatAreScans(const Listing& listing) {
  for (const ListedScan& scan : listing.scans) {
    if (scan.scanFacts.info.kind == platform::Kind::kMissing) continue;
    if (scan.scanFacts.info.id == listing.standardOutput) {
      platform::SilenceStandardStream(platform::StandardStream::kOutput);
    }
    if (scan.scanFacts.info.id == listing.standardError) {
      platform::SilenceStandardStream(platform::StandardStream::kError);
    }
  }
}

std::size_t RunPlan(const std::vector<PlannedScan>& plan, const BatchOptions& options,
                    Console& console, const std::atomic<bool>& stop) {
  std::vector<const PlannedScan*> jobs;
  std::set<fs::path> folders;
  for (const PlannedScan& planned : plan) {
    ScanRecord record;
    record.scan = planned.scan;
    record.image = planned.image;
    if (planned.step == Step::kRefused) {
      record.outcome = options.check ? Outcome::kWouldBeRefused : Outcome::kFailed;
      record.reason = planned.refusal;
      console.Record(record);
      continue;
    }
    if (planned.step == Step::kUpToDate) {
      record.outcome = Outcome::kUpToDate;
      record.dimensions = planned.dimensions;
      console.Record(record);
      continue;
    }
    if (!options.check && options.outputDir) {
      fs::path folder = platform::PathOf(planned.image).parent_path();
      std::string why;
      if (!folder.empty() && !folders.count(folder) && !MakeFolders(folder, why)) {
        record.outcome = Outcome::kFailed;
        record.reason = why;
        console.Record(record);
        continue;
      }
      folders.insert(folder);
    }
    jobs.push_back(&planned);
  }

  std::vector<std::uint64_t> costs;
  std::vector<std::size_t> files;
  std::uint64_t bytesTotal = 0;
  for (const PlannedScan* job : jobs) {
    costs.push_back(job->cost);
    files.push_back(job->file);
    bytesTotal += job->bytes.value_or(0);
  }
  console.Begin(jobs.size(), bytesTotal);
  // The rasters in flight stay within half of the memory available (the machine's, or the limit
  // the process runs under); a scan's size bounds its raster.
  // Both are read once for the whole run, and each conversion is told them.
  const platform::MemoryLimit memory = platform::AvailableMemory();
  std::uint64_t budget = MemoryBudget(memory.bytes);
  const StandardStreams streams = CurrentStandardStreams();

  auto run = [&](std::size_t index) {
    const PlannedScan& job = *jobs[index];
    // The scan or the image may be a stream that waits: a stop wakes the conversion from it, but
    // not the lines of its record, which are written whole.
    std::optional<platform::WakeableThread> wakeable(std::in_place);
    std::atomic<std::uint64_t> read{0};
    console.Started(job.scan, &read);
    ConversionControl control;
    control.stop = &stop;
    control.bytesRead = &read;
    control.keepScanTime = true;
    control.memory = memory;
    control.streams = streams;
    ScanRecord record;
    record.scan = job.scan;
    record.image = job.image;
    record.bytes = job.bytes;
    auto begin = std::chrono::steady_clock::now();
    Conversion conversion = options.check
                                ? CheckScanFile(job.scan.c_str(), control)
                                : ConvertScanFile(job.scan.c_str(), job.image.c_str(), control);
    if (conversion.failure) {
      record.outcome = options.check ? Outcome::kWouldBeRefused : Outcome::kFailed;
      record.reason = conversion.failure->what;
    } else {
      record.outcome = options.check ? Outcome::kWouldConvert : Outcome::kConverted;
      record.dimensions = std::pair{conversion.figures.dim1, conversion.figures.dim2};
      if (options.check) record.check = conversion.figures;
    }
    record.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    wakeable.reset();
    console.Ended(record, &read);
  };
  // After a stop every tick wakes the workers again, for one may enter a wait just after a wake.
  auto tick = [&console] {
    console.DrawProgress();
    platform::WakeBlockedThreads();
  };
  PoolRun pool = RunWithinBudget(costs, files, options.jobs, budget, stop, run, tick, kTick);
  if (!pool.threadFailure.empty() && pool.threads > 0) {
    console.Note("can't start more than " + std::to_string(pool.threads) + " worker threads: " +
                 pool.threadFailure + "; went on with " + std::to_string(pool.threads));
  } else if (!pool.threadFailure.empty()) {
    console.Note("can't start a worker thread: " + pool.threadFailure +
                 "; went on in the main thread alone");
  }
  return jobs.size() - pool.started;
}
