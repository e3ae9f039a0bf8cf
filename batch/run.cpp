#include "batch/run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "batch/commit.h"
#include "batch/pool.h"
#include "batch/report_page.h"
#include "converter/driver.h"
#include "formats/img_file.h"
#include "formats/img_reading.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/png.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kTick = std::chrono::milliseconds(100);

// The threads that make a group's flushes at once: enough that the system sees the whole group
// before its first flush ends, so that it commits them together.
constexpr int kFlushThreads = 16;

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

// Whether the regular file at |path| starts with the signature of a PNG. Opened as a reader opens
// it, sharing everything.
bool StartsAsPng(const std::string& path) {
  platform::OpenResult opened =
      platform::OpenFile(path.c_str(), platform::Access::kRead, platform::Share::kReadWrite,
                         platform::Disposition::kOpenExisting);
  if (!opened.file.is_open()) return false;
  std::uint8_t start[sizeof platform::kPngSignature] = {};
  platform::Transfer read = platform::Read(opened.file, start, sizeof start);
  return read.error == 0 && read.moved == sizeof start &&
         std::memcmp(start, platform::kPngSignature, sizeof start) == 0;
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
  for (ScanItem& item : found) listing.scans.push_back(ListScan(std::move(item), options, keys));
  return listing;
}

ListedScan ListScan(ScanItem item, const BatchOptions& options, PathKeys& keys) {
  ListedScan scan;
  scan.image = ImagePathFor(item, options.outputDir);
  scan.scanFacts = FactsAt(item.scan, keys, item.info);
  scan.imageFacts = FactsAt(scan.image, keys);
  // The header of an image is read only where --update may keep it, and never of a file too short
  // to be complete: that may be one that another run (a shard of the same job) has just created
  // and not yet claimed for writing, which a reader's open would keep it from claiming.
  if (options.update && scan.imageFacts.info.kind == platform::Kind::kRegular &&
      scan.imageFacts.info.bytes > kImgHeaderSize &&
      scan.imageFacts.info.modified >= scan.scanFacts.info.modified) {
    scan.imageFacts.completeImage = ReadCompleteImgDimensions(scan.image.c_str());
  }
  if (options.preview) {
    scan.preview = PreviewPathFor(scan.image);
    scan.previewFacts = FactsAt(scan.preview, keys);
    // A FIFO at the path would hold the open until a writer came.
    if (scan.previewFacts.info.kind == platform::Kind::kRegular) {
      scan.previewFacts.pngSignature = StartsAsPng(scan.preview);
    }
  }
  scan.scan = std::move(item.scan);
  return scan;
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

std::string ReportOverwrites(const Listing& listing, const std::string& report) {
  PathKeys keys;
  FileFacts page = FactsAt(report, keys);
  // A FIFO would hold the write until a reader came.
  if (page.info.kind == platform::Kind::kStream) return "a file that is not a regular one";
  auto same = [&page](const FileFacts& facts) {
    if (page.info.kind == platform::Kind::kMissing) {
      return facts.info.kind == platform::Kind::kMissing && facts.nameKey == page.nameKey;
    }
    return facts.info.kind != platform::Kind::kMissing && facts.info.id == page.info.id;
  };
  for (const ListedScan& scan : listing.scans) {
    if (same(scan.scanFacts)) return "the scan " + scan.scan;
    if (same(scan.imageFacts)) return "the image " + scan.image;
    if (!scan.preview.empty() && same(scan.previewFacts)) return "the preview " + scan.preview;
  }
  return "";
}

Task TaskOf(const BatchOptions& options) {
  return options.check ? Task::kCheck : options.verify ? Task::kVerify : Task::kConvert;
}

namespace {

// A scan that the plan or its conversion refused: the answer itself under --check and --verify.
Outcome RefusedOutcome(Task task) {
  switch (task) {
    case Task::kCheck: return Outcome::kWouldBeRefused;
    case Task::kVerify: return Outcome::kRefused;
    case Task::kConvert: break;
  }
  return Outcome::kFailed;
}

// The one step that a job of the plan takes.
Conversion RunJob(const PlannedScan& job, Task task, const ConversionSetup& control) {
  if (job.step == Step::kUpToDate) return LookAtImgFile(job.image.c_str(), control);
  switch (task) {
    case Task::kCheck: return CheckScanFile(job.scan.c_str(), control);
    case Task::kVerify: return VerifyScanFile(job.scan.c_str(), job.image.c_str(), control);
    case Task::kConvert: break;
  }
  return ConvertScanFile(job.scan.c_str(), job.image.c_str(), control);
}

// What |conversion| makes of the record of |job|.
void TakeOutcome(const PlannedScan& job, Task task, Conversion& conversion, ScanRecord& record) {
  if (conversion.failure) {
    record.outcome = RefusedOutcome(task);
    record.reason = conversion.failure->what;
    return;
  }
  record.dimensions = std::pair{conversion.figures.dim1, conversion.figures.dim2};
  record.figures = conversion.figures;
  record.thumbnail = std::move(conversion.thumbnail);
  if (job.step == Step::kUpToDate) {
    record.outcome = Outcome::kUpToDate;
  } else if (task == Task::kCheck) {
    record.outcome = Outcome::kWouldConvert;
    record.check = conversion.figures;
  } else if (task == Task::kVerify) {
    const Verification& verification = conversion.verification;
    record.outcome = verification.verdict == Verdict::kMatches   ? Outcome::kMatches
                     : verification.verdict == Verdict::kMissing ? Outcome::kMissing
                                                                 : Outcome::kDiffers;
    if (record.outcome == Outcome::kDiffers) record.reason = verification.differences;
  } else {
    record.outcome = Outcome::kConverted;
  }
}

}  // namespace

std::size_t RunPlan(const std::vector<PlannedScan>& plan, const BatchOptions& options,
                    Console& console, const std::atomic<bool>& stop) {
  const Task task = TaskOf(options);
  std::vector<const PlannedScan*> jobs;
  std::set<fs::path> folders;
  for (const PlannedScan& planned : plan) {
    ScanRecord record;
    record.scan = planned.scan;
    record.image = planned.image;
    if (planned.step == Step::kRefused) {
      record.outcome = RefusedOutcome(task);
      record.reason = planned.refusal;
      console.Record(record);
      continue;
    }
    // An image up to date is read only for its PNG or its thumbnail.
    if (planned.step == Step::kUpToDate && planned.preview.empty() && !options.report) {
      record.outcome = Outcome::kUpToDate;
      record.dimensions = planned.dimensions;
      console.Record(record);
      continue;
    }
    if (task == Task::kConvert && options.outputDir && planned.step == Step::kConvert) {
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
  // New images are made durable in groups; images in flight may then outnumber the workers, as
  // those whose samples are written wait for the group's flushes with no raster and no processor.
  std::optional<GroupCommit> commit;
  if (task == Task::kConvert) commit.emplace(GroupBounds{}, kFlushThreads);

  auto run = [&](std::size_t index) {
    const PlannedScan& job = *jobs[index];
    // The scan or the image may be a stream that waits: a stop wakes the conversion from it, but
    // not the lines of its record, which are written whole.
    std::optional<platform::WakeableThread> wakeable(std::in_place);
    auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
    console.Started(job.scan, read.get());
    ConversionSetup control;
    control.run.stop = &stop;
    control.run.bytesRead = read.get();
    control.image.keepScanTime = true;
    control.process = {.memory = memory, .streams = streams};
    if (!job.preview.empty()) control.image.previewPath = job.preview.c_str();
    control.image.previewSize =
        static_cast<std::uint32_t>(options.previewSize.value_or(kDefaultPreviewSize));
    if (options.report && task != Task::kCheck) control.image.thumbnailSize = kThumbnailSize;
    if (commit && job.step == Step::kConvert) control.group = commit->Hook();
    auto record = std::make_shared<ScanRecord>();
    record->scan = job.scan;
    record->image = job.image;
    record->bytes = job.bytes;
    auto begin = std::chrono::steady_clock::now();
    Conversion conversion = RunJob(job, task, control);
    TakeOutcome(job, task, conversion, *record);
    auto end = [&console, record, read, begin] {
      record->milliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count();
      console.Ended(*record, read.get());
    };
    wakeable.reset();
    if (!conversion.pending) return end();
    // Counted converted once its group is on the disk.
    commit->Hand(std::move(*conversion.pending), [record, end](std::optional<Failure> failure) {
      if (failure) {
        record->outcome = Outcome::kFailed;
        record->reason = failure->what;
      }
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
  if (!pool.threadFailure.empty() && pool.threads > 0) {
    console.Note("can't start more than " + std::to_string(pool.threads) + " worker threads: " +
                 pool.threadFailure + "; went on with " + std::to_string(pool.threads));
  } else if (!pool.threadFailure.empty()) {
    console.Note("can't start a worker thread: " + pool.threadFailure +
                 "; went on in the main thread alone");
  }
  return jobs.size() - pool.started;
}

bool WriteReportPage(const std::string& path, const std::string& page, Console& console) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
  std::optional<Failure> failure = WriteWholeFile(
      path.c_str(), bytes, std::min(page.size(), kReportHeaderBytes), std::nullopt, false);
  if (failure) console.Error(path, failure->what);
  return !failure;
}
