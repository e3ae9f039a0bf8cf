#include "batch/run.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "batch/commit.h"
#include "batch/pool.h"
#include "batch/report_page.h"
#include "batch/scan_list.h"
#include "converter/driver.h"
#include "converter/pictures.h"
#include "formats/file_hash.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

// The threads that make a group's flushes at once: enough that the system sees the whole group
// before its first flush ends, so that it commits them together. Of 256 new files' fsyncs on
// ext4, XFS and btrfs, 16 threads sent the disk 38-95 cache flushes, 64 sent 10-32, in 0.6-0.7 of
// the time; 256 threads or io_uring's IORING_OP_FSYNC did no better (bench/fsync_batch.cpp).
constexpr int kFlushThreads = 64;

// Creates |folder| and each missing folder above it, each flushed into its parent: a power loss
// must not take away a folder of images that were reported converted.
// On failure, |why| says what failed and |error| is the system's code.
bool MakeFolders(const fs::path& folder, std::string& why, platform::ErrorCode& error) {
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    if (platform::IsFolder(platform::TextOf(at).c_str())) break;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A folder that another run made meanwhile is as good as our own.
    std::string name = platform::TextOf(*it);
    if ((error = platform::MakeFolder(name.c_str())) != 0) {
      why = "can't create the folder " + name + ": " + platform::DescribeError(error);
      return false;
    }
    if ((error = platform::FlushFolderOf(name.c_str())) != 0) {
      why =
          "can't flush the folder " + name + " into its parent: " + platform::DescribeError(error);
      return false;
    }
  }
  return true;
}

// Makes the folder of |image| where it is missing; else |record| is the failure to.
bool MakeImageFolder(const fs::path& folder, ScanRecord& record) {
  std::string why;
  platform::ErrorCode error = 0;
  if (folder.empty() || MakeFolders(folder, why, error)) return true;
  record.outcome = Outcome::kFailed;
  record.reason = why;
  record.code = platform::FailureCodeOf(error);
  record.error = error;
  return false;
}

}  // namespace

Task TaskOf(const BatchOptions& options) {
  if (options.check) return Task::kCheck;
  if (options.verify) return options.repair ? Task::kRepair : Task::kVerify;
  return Task::kConvert;
}

namespace {

// A scan that the plan or its conversion refused: the answer itself under --check and --verify.
Outcome RefusedOutcome(Task task) {
  switch (task) {
    case Task::kCheck: return Outcome::kWouldBeRefused;
    case Task::kVerify:
    case Task::kRepair: return Outcome::kRefused;
    case Task::kConvert: break;
  }
  return Outcome::kFailed;
}

// The pictures that |job| makes of its image.
ImageOptions PicturesOf(const PlannedScan& job, Task task, const BatchOptions& options) {
  ImageOptions pictures;
  if (!job.preview.empty()) pictures.previewPath = job.preview.c_str();
  pictures.previewSize =
      static_cast<std::uint32_t>(options.previewSize.value_or(kDefaultPreviewSize));
  if (options.report && task != Task::kCheck) pictures.thumbnailSize = kThumbnailSize;
  return pictures;
}

}  // namespace

std::uint64_t MemoryCost(const PlannedScan& job, const BatchOptions& options) {
  const Task task = TaskOf(options);
  if (task == Task::kCheck) return job.cost;
  const ImageOptions pictures = PicturesOf(job, task, options);
  if (job.step == Step::kUpToDate) {
    if (!job.dimensions) return job.cost;
    return job.cost + PicturesMemory(pictures, job.dimensions->first, job.dimensions->second);
  }
  return job.cost + PicturesMemoryBound(pictures, job.cost / 2);
}

namespace {

// The PNG of |planned|'s image with --preview: made now where one is due, else already there.
std::string PngOf(const PlannedScan& planned, const BatchOptions& options) {
  if (!options.preview) return {};
  return planned.preview.empty() ? PreviewPathFor(planned.image) : planned.preview;
}

// The one step that a job of the plan takes (a repair's verification aside).
Conversion RunJob(const PlannedScan& job, Task task, const ConversionSetup& control) {
  if (job.step == Step::kUpToDate) return LookAtImgFile(job.image.c_str(), control);
  switch (task) {
    case Task::kCheck: return CheckScanFile(job.scan.c_str(), control);
    case Task::kVerify: return VerifyScanFile(job.scan.c_str(), job.image.c_str(), control);
    case Task::kRepair:
    case Task::kConvert: break;
  }
  return ConvertScanFile(job.scan.c_str(), job.image.c_str(), control);
}

// Makes |record| the failure of its scan: interrupted where a stop cut it short.
void TakeFailure(const Failure& failure, Task task, ScanRecord& record) {
  record.outcome = failure.interrupted ? Outcome::kInterrupted : RefusedOutcome(task);
  record.reason = failure.what;
  record.code = failure.code;
  record.error = failure.error;
  record.warnings.clear();
}

// The hash of the scan of an image up to date, which no conversion reads: the whole file, once.
// A scan that can't be read is its record's failure.
void HashUpToDateScan(const PlannedScan& job, const std::atomic<bool>& stop, ScanRecord& record) {
  FileHash scan;
  if (auto failure = HashWholeFile(job.scan.c_str(), scan, &stop)) {
    return TakeFailure(*failure, Task::kConvert, record);
  }
  record.scanSha256 = scan.digest;
  record.scanModified = scan.modified;
}

// Weighs the --verify |record| of |job| against the manifest's |recorded|. A scan refused, or an
// image that differs, may be so because the scan changed since its conversion: where the
// verification stopped before the end of a file, its hash is taken of the whole file, which was
// not read to its end.
void Audit(const PlannedScan& job, const std::atomic<bool>& stop, const Provenance& provenance,
           ScanRecord& record) {
  const RecordedImages& recorded = *provenance.recorded;
  if (record.outcome != Outcome::kInterrupted && FindRecord(recorded, record, provenance.folder)) {
    for (auto [path, digest] :
         {std::pair{&job.scan, &record.scanSha256}, std::pair{&job.image, &record.imageSha256}}) {
      FileHash whole;
      if (!*digest && !HashWholeFile(path->c_str(), whole, &stop)) *digest = whole.digest;
    }
  }
  JudgeByManifest(recorded, record, provenance.folder);
}

// What |conversion| makes of the record of |job|.
void TakeOutcome(const PlannedScan& job, Task task, Conversion& conversion, ScanRecord& record) {
  if (conversion.failure) return TakeFailure(*conversion.failure, task, record);
  // A stream's size is known once it is read.
  if (!record.bytes && job.step != Step::kUpToDate) record.bytes = conversion.figures.fileBytes;
  record.dimensions = std::pair{conversion.figures.dim1, conversion.figures.dim2};
  record.figures = conversion.figures;
  record.thumbnail = std::move(conversion.thumbnail);
  record.imageSha256 = conversion.imageSha256;
  record.imageBytes = conversion.imageBytes;
  if (job.step != Step::kUpToDate) {
    record.scanSha256 = conversion.scanSha256;
    record.scanModified = conversion.scanModified;
  }
  if (job.step == Step::kUpToDate) {
    record.outcome = Outcome::kUpToDate;
  } else if (task == Task::kCheck) {
    record.outcome = Outcome::kWouldConvert;
    record.check = conversion.figures;
  } else if (task == Task::kRepair) {
    record.outcome = Outcome::kRepaired;
  } else if (task == Task::kVerify) {
    const Verification& verification = conversion.verification;
    record.outcome = verification.verdict == Verdict::kMatches   ? Outcome::kMatches
                     : verification.verdict == Verdict::kMissing ? Outcome::kMissing
                                                                 : Outcome::kDiffers;
    if (record.outcome == Outcome::kDiffers) record.reason = verification.differences;
  } else {
    record.outcome = Outcome::kConverted;
  }
  // A conversion's warning, or a check's: what the image would not show as the scan holds it.
  if (record.outcome == Outcome::kConverted || record.outcome == Outcome::kWouldConvert) {
    if (std::string hidden = WhatTheImageHides(conversion.figures); !hidden.empty()) {
      record.warnings.push_back(std::move(hidden));
    }
  }
}

}  // namespace

std::vector<ScanRecord> PlanRun::Ended() && {
  std::vector<ScanRecord> ended;
  for (std::optional<ScanRecord>& record : records) {
    if (record) ended.push_back(std::move(*record));
  }
  return ended;
}

PlanRun RunPlan(const std::vector<PlannedScan>& plan, const BatchOptions& options, Console& console,
                const std::atomic<bool>& stop, const Provenance& provenance) {
  const Task task = TaskOf(options);
  // One slot for each scan of the plan, each written by the one thread that ends its scan.
  PlanRun result;
  result.records.resize(plan.size());
  // Each record is kept once its image is durable: only then may the manifest name it.
  auto keep = [&result, &provenance](std::size_t index, ScanRecord record) -> ScanRecord& {
    result.records[index] = std::move(record);
    if (provenance.manifest) provenance.manifest->Add(*result.records[index]);
    return *result.records[index];
  };
  console.Order(plan.size());
  std::vector<std::size_t> jobs;  // the indices of the scans to run
  std::set<fs::path> folders;
  for (std::size_t index = 0; index < plan.size(); ++index) {
    const PlannedScan& planned = plan[index];
    ScanRecord record;
    record.scan = planned.scan;
    record.image = planned.image;
    record.preview = PngOf(planned, options);
    record.bytes = planned.bytes;
    if (planned.step == Step::kRefused) {
      record.outcome = RefusedOutcome(task);
      record.reason = planned.refusal;
      record.code = planned.refusalCode;
      console.Record(index, keep(index, std::move(record)));
      continue;
    }
    // An image up to date is read only for its PNG, its thumbnail or its hash.
    if (planned.step == Step::kUpToDate && planned.preview.empty() && !options.report &&
        !options.hashes) {
      record.outcome = Outcome::kUpToDate;
      record.dimensions = planned.dimensions;
      console.Record(index, keep(index, std::move(record)));
      continue;
    }
    if (task == Task::kConvert && options.outputDir && planned.step == Step::kConvert) {
      fs::path folder = platform::PathOf(planned.image).parent_path();
      if (!folders.count(folder) && !MakeImageFolder(folder, record)) {
        console.Record(index, keep(index, std::move(record)));
        continue;
      }
      folders.insert(folder);
    }
    jobs.push_back(index);
  }

  std::vector<std::uint64_t> costs;
  std::vector<std::size_t> files;
  std::uint64_t bytesTotal = 0;
  for (std::size_t index : jobs) {
    costs.push_back(MemoryCost(plan[index], options));
    files.push_back(plan[index].file);
    bytesTotal += plan[index].bytes.value_or(0);
  }
  console.Begin(jobs.size(), bytesTotal);
  // The rasters in flight stay within half of the memory available (the machine's, or the limit
  // the process runs under); a scan's size bounds its raster.
  // Both are read once for the whole run, and each conversion is told them.
  const platform::MemoryLimit memory = platform::AvailableMemory();
  std::uint64_t budget = MemoryBudget(memory.bytes);
  const StandardStreams streams = CurrentStandardStreams();
  // New images are made durable in groups; images in flight may then outnumber the workers, as
  // those whose samples are written wait for the group's flushes with no raster and no processor.
  std::optional<GroupCommit> commit;
  if (task == Task::kConvert || task == Task::kRepair) commit.emplace(GroupBounds{}, kFlushThreads);

  auto run = [&](std::size_t which) {
    const std::size_t index = jobs[which];
    const PlannedScan& job = plan[index];
    // The scan or the image may be a stream that waits: a stop wakes the conversion from it, but
    // not the lines of its record, which are written whole.
    std::optional<platform::WakeableThread> wakeable(std::in_place);
    auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
    console.Started(job.scan, read.get());
    ConversionSetup control;
    control.run.stop = &stop;
    control.run.bytesRead = read.get();
    control.run.takeHashes = options.hashes;
    control.image = PicturesOf(job, task, options);
    control.image.keepScanTime = true;
    control.image.strict = options.strict;
    control.process = {.memory = memory, .streams = streams};
    if (task == Task::kConvert && job.step == Step::kConvert) control.group = commit->Hook();
    auto record = std::make_shared<ScanRecord>();
    record->scan = job.scan;
    record->image = job.image;
    record->preview = PngOf(job, options);
    record->bytes = job.bytes;
    auto begin = std::chrono::steady_clock::now();
    Conversion conversion;
    if (task == Task::kRepair) {
      // A scan is converted again only where the audit found its image wrong; one that matches,
      // or that the verification refused, is left as it is.
      conversion = VerifyScanFile(job.scan.c_str(), job.image.c_str(), control);
      const Verification found = conversion.verification;
      ScanRecord audited = *record;
      TakeOutcome(job, Task::kVerify, conversion, audited);
      if (provenance.recorded) Audit(job, stop, provenance, audited);
      // A changed scan is never repaired over: its image is the only copy of what it held.
      if (conversion.failure || audited.outcome == Outcome::kMatches ||
          audited.outcome == Outcome::kScanChanged) {
        *record = std::move(audited);
      } else if (!options.outputDir ||
                 MakeImageFolder(platform::PathOf(job.image).parent_path(), *record)) {
        // The ordinary conversion, its image made durable in the batch's groups.
        control.group = commit->Hook();
        // The new image's PNG, whatever the old one's was.
        if (options.preview) control.image.previewPath = record->preview.c_str();
        conversion = RunJob(job, task, control);
        TakeOutcome(job, task, conversion, *record);
        if (record->outcome == Outcome::kRefused) record->outcome = Outcome::kFailed;
        // What was wrong, for the record.
        if (record->outcome == Outcome::kRepaired) {
          record->reason = found.verdict == Verdict::kMissing ? "missing" : audited.reason;
        }
      }
    } else {
      conversion = RunJob(job, task, control);
      TakeOutcome(job, task, conversion, *record);
      if (job.step == Step::kUpToDate && options.hashes && !conversion.failure) {
        HashUpToDateScan(job, stop, *record);
      }
      if (task == Task::kVerify && provenance.recorded) {
        Audit(job, stop, provenance, *record);
      }
    }
    auto end = [&console, &keep, index, record, read, begin] {
      record->milliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count();
      console.Ended(index, keep(index, std::move(*record)), read.get());
    };
    wakeable.reset();
    if (!conversion.pending) return end();
    // Counted converted once its group is on the disk.
    commit->Hand(std::move(*conversion.pending), [record, end](std::optional<Failure> failure) {
      if (failure) TakeFailure(*failure, Task::kConvert, *record);
      end();
    });
  };
  // After a stop every tick wakes the workers again, for one may enter a wait just after a wake.
  auto tick = [&console] {
    console.DrawProgress();
    platform::WakeBlockedThreads();
  };
  PoolRun pool = RunWithinBudget(costs, files, options.jobs, budget, stop, run, tick, kTick);
  if (commit) commit->Finish();
  console.Release();
  if (!pool.threadFailure.empty() && pool.threads > 0) {
    console.Note("can't start more than " + std::to_string(pool.threads) + " worker threads: " +
                 pool.threadFailure + "; went on with " + std::to_string(pool.threads));
  } else if (!pool.threadFailure.empty()) {
    console.Note("can't start a worker thread: " + pool.threadFailure +
                 "; went on in the main thread alone");
  }
  result.notStarted = jobs.size() - pool.started;
  return result;
}
