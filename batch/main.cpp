// quelbex-batch: many scans converted at once by worker threads over the same core as quelbex,
// with a progress line, one line per failure as it happens and a summary at the end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/array_task.h"
#include "batch/console.h"
#include "batch/listing.h"
#include "batch/manifest.h"
#include "batch/manifest_audit.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/report_page.h"
#include "batch/run.h"
#include "batch/watch.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace {

int Usage(const std::string& error) {
  platform::WriteStandardError("quelbex-batch: " + error + "\nTry 'quelbex-batch --help'.\n");
  return 2;
}

// The variables of the process that name its array task.
Environment ArrayTaskEnvironment() {
  Environment environment;
  for (std::string_view name : ArrayTaskVariables()) {
    std::string key(name);
    if (const char* value = std::getenv(key.c_str())) environment.emplace(std::move(key), value);
  }
  return environment;
}

// Opens the manifest of a batch anew, before any image is written, so that no record of an earlier
// run survives beside an image that this one rewrites; refused, as the page is, where it or its
// checksum file would be written over a file of the batch or the page itself. Returns the exit
// status where the batch can't go on. A stop met meanwhile ends the run as any stop does, with no
// manifest: no image is written after it.
std::optional<int> StartManifest(const BatchOptions& options, const Listing& listing,
                                 const RunOrigin& origin, Provenance& provenance,
                                 Console& console) {
  for (const std::string& path : {*options.manifest, ChecksumPath(*options.manifest)}) {
    std::string over = ReportOverwrites(listing, path);
    if (over.empty() && options.report && SameFile(path, *options.report)) {
      over = "the report " + *options.report;
    }
    if (!over.empty()) return Usage(path + ": the manifest would be written over " + over);
  }
  if (auto failure = provenance.manifest->Open(*options.manifest, false, ManifestHeader(origin))) {
    provenance.manifest = nullptr;
    if (failure->interrupted) return std::nullopt;
    console.Error(failure->path, failure->what);
    return 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  platform::PrepareProcess();

  // 1. The command line.
  ParsedOptions parsed = ParseBatchOptions(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  if (!parsed.options) return Usage(parsed.error);
  const auto started = std::chrono::system_clock::now();
  BatchOptions& options = *parsed.options;
  if (options.help || options.version) {
    platform::ErrorCode error = platform::WriteStandardOutput(
        options.help ? std::string(kBatchUsage) : "quelbex-batch " QUELBEX_VERSION "\n");
    return error == 0 ? 0 : 1;
  }
  if (options.jobs == 0) options.jobs = DefaultJobs(platform::Processors());
  std::optional<ArrayShard> shard;
  if (options.shardAuto) {
    FoundShard found = ShardOfArrayTask(ArrayTaskEnvironment(), options.shardAutoCount);
    if (!found.shard) return Usage("--shard auto: " + found.error);
    shard = std::move(found.shard);
    options.shardIndex = shard->index;
    options.shardCount = shard->count;
  }

  std::atomic<bool> stop{false};
  platform::StopOnInterrupt(&stop);
  const Task task = TaskOf(options);
  Console console(task, options.json,
                  !options.quiet && !options.watch && platform::StandardErrorIsTerminal(), shard);
  if (options.verbose) console.SayEveryScan();
  const std::vector<std::string> command(argv, argv + std::max(argc, 0));
  const RunOrigin origin{.version = QUELBEX_VERSION,
                         .command = command,
                         .host = platform::HostName(),
                         .started = IsoTime(started),
                         .folder = WorkingFolder()};
  ManifestWriter manifest;
  Provenance provenance;
  if (options.manifest && !options.verify) provenance.manifest = &manifest;
  if (options.watch) {
    if (provenance.manifest) {
      if (auto failure = manifest.Open(*options.manifest, true, ManifestHeader(origin))) {
        provenance.manifest = nullptr;
        if (!failure->interrupted) {
          console.Error(failure->path, failure->what);
          return 1;
        }
      }
    }
    return RunWatch(options, console, stop, provenance.manifest);
  }

  // 2. The scans, with what the system says of each and of its image.
  Listing listing = ListScans(options, stop);
  SilenceStreamsThatAreScans(listing);
  for (const ListingProblem& problem : listing.problems) console.Error(problem.path, problem.what);
  for (const ListingProblem& note : listing.notes) console.Error(note.path, note.what);
  if (listing.listUnreadable) return 2;
  if (options.report) {
    if (std::string scan = ReportOverwrites(listing, *options.report); !scan.empty()) {
      return Usage(*options.report + ": the report would be written over " + scan);
    }
  }
  RecordedImages recorded;
  if (options.manifest && options.verify) {
    if (auto failure = ReadManifest(*options.manifest, recorded)) {
      console.Error(failure->path, failure->what);
      return 2;
    }
    provenance.recorded = &recorded;
    provenance.folder = origin.folder;
  } else if (options.manifest) {
    if (std::optional<int> status = StartManifest(options, listing, origin, provenance, console)) {
      return *status;
    }
  }

  // Said in the summary; an interrupted list is not read to its end.
  const bool noneFound = listing.scans.empty() && listing.excluded.empty() && !stop.load();
  std::vector<ScanRecord> excluded;
  for (auto& [scan, image] : listing.excluded) {
    ScanRecord& record = excluded.emplace_back();
    record.scan = scan;
    record.image = image;
    record.outcome = Outcome::kExcluded;
    console.Excluded(record);
  }

  // 3. What to do with each.
  std::vector<PlannedScan> plan =
      PlanBatch(std::move(listing.scans), {.shardIndex = options.shardIndex,
                                           .shardCount = options.shardCount,
                                           .update = options.update,
                                           .check = options.check,
                                           .standardOutput = listing.standardOutput,
                                           .standardError = listing.standardError,
                                           .verify = options.verify});

  // 4. The conversions, which give a record of each scan.
  PlanRun run = RunPlan(plan, options, console, stop, provenance);
  bool manifestFailed = false;
  if (provenance.manifest) {
    std::optional<Failure> failure = manifest.Flush();
    if (failure) console.Error(failure->path, failure->what);
    manifestFailed = failure.has_value();
  }

  // 5. The report: the page of the whole batch, the summary, and the exit status.
  const std::size_t notStarted = run.notStarted;
  std::vector<ScanRecord> records = std::move(run).Ended();
  // The scans recorded under the audit's roots that are gone: said after those it found.
  if (provenance.recorded && !stop.load()) {
    std::vector<std::string> listed;
    for (const auto* some : {&records, &excluded}) {
      for (const ScanRecord& record : *some) listed.push_back(record.scan);
    }
    const AuditRoots roots{
        .paths = options.inputs, .recursive = options.recursive, .folder = origin.folder};
    for (ScanRecord& gone : ScansGone(recorded, roots, listed)) {
      console.Unlisted(gone);
      records.push_back(std::move(gone));
    }
  }
  Tally tally;
  for (const ScanRecord& record : records) tally.Add(record);
  for (const ScanRecord& record : excluded) tally.Add(record);
  Counts counts = tally.counts();
  counts.notStarted = notStarted;
  bool pageFailed = false;
  if (options.report) {
    PageOrigin page{.folder = platform::TextOf(platform::PathOf(*options.report).parent_path()),
                    .started = IsoTime(started),
                    .version = QUELBEX_VERSION,
                    .command = command};
    std::optional<Failure> failure = WriteReportPage(
        *options.report, ReportPage(std::move(records), counts, task, stop.load(), page));
    if (failure) console.Error(*options.report, failure->what);
    pageFailed = failure.has_value();
  }
  const bool interrupted = stop.load();
  bool printed = console.Finish(tally, interrupted, notStarted, noneFound);
  return ExitStatus(tally.counts(), interrupted,
                    !listing.problems.empty() || pageFailed || manifestFailed || !printed);
}
