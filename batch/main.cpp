// quelbex-batch: many scans converted at once by worker threads over the same core as quelbex,
// with a progress line, one line per failure as it happens and a summary at the end.

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <thread>

#include "batch/console.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/report_page.h"
#include "batch/run.h"
#include "platform/process.h"

namespace {

int Usage(const std::string& error) {
  platform::WriteStandardError("quelbex-batch: " + error + "\nTry 'quelbex-batch --help'.\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  platform::PrepareProcess();

  // 1. The command line.
  ParsedOptions parsed = ParseBatchOptions(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  if (!parsed.options) return Usage(parsed.error);
  BatchOptions& options = *parsed.options;
  if (options.help || options.version) {
    platform::ErrorCode error = platform::WriteStandardOutput(
        options.help ? std::string(kBatchUsage) : "quelbex-batch " QUELBEX_VERSION "\n");
    return error == 0 ? 0 : 1;
  }
  if (options.jobs == 0) options.jobs = DefaultJobs(std::thread::hardware_concurrency());

  std::atomic<bool> stop{false};
  platform::StopOnInterrupt(&stop);
  const Task task = TaskOf(options);
  Console console(task, options.json, !options.quiet && platform::StandardErrorIsTerminal(),
                  options.report.has_value());

  // 2. The scans, with what the system says of each and of its image.
  Listing listing = ListScans(options);
  SilenceStreamsThatAreScans(listing);
  for (const ListingProblem& problem : listing.problems) console.Error(problem.path, problem.what);
  if (listing.listUnreadable) return 2;
  if (options.report) {
    if (std::string scan = ReportOverwrites(listing, *options.report); !scan.empty()) {
      return Usage(*options.report + ": the report would be written over " + scan);
    }
  }

  // 3. What to do with each.
  std::vector<PlannedScan> plan =
      PlanBatch(std::move(listing.scans),
                {options.shardIndex, options.shardCount, options.update, options.check,
                 listing.standardOutput, listing.standardError, options.verify});

  // 4. The conversions.
  std::size_t notStarted = RunPlan(plan, options, console, stop);

  // 5. The page of the whole batch.
  bool pageFailed =
      options.report &&
      !WriteReportPage(*options.report,
                       ReportPage(console.Records(), console.Totals(), task, stop.load()), console);

  // 6. The summary.
  return console.Finish(stop.load(), notStarted, !listing.problems.empty() || pageFailed);
}
