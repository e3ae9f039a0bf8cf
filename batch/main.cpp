// quelbex-batch: many scans converted at once by worker threads over the same core as quelbex,
// with a progress line, one line per failure as it happens and a summary at the end.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "batch/options.h"
#include "batch/pool.h"
#include "batch/report.h"
#include "batch/scan_list.h"
#include "common/le_bytes.h"
#include "converter/driver.h"
#include "formats/img_format.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Where the terminal's width can't be told, the progress line keeps to the width of the oldest.
constexpr std::size_t kProgressWidth = 79;
constexpr auto kTick = std::chrono::milliseconds(100);
// The budget's cost of a scan that is not a regular file (a pipe): the largest a header allows.
constexpr std::uint64_t kLargestScan = 512 + (std::uint64_t{1} << 31);

struct Job {
  std::size_t item = 0;
  std::string image;
  std::uint64_t cost = 0;
  std::optional<std::uint64_t> bytes;  // the scan's size, where it is a regular file
};

// The dimensions in the header of the image at |path|, where it is a complete image: the version
// 3.1 at its start (an interrupted overwrite leaves it zeroed) and the length that the dimensions
// give.
std::optional<std::pair<std::int16_t, std::int16_t>> CompleteImageDimensions(
    const std::string& path) {
  // A stream (a FIFO) holds no image to look at, and opening one waits for a writer.
  std::error_code regular;
  if (!fs::is_regular_file(path, regular)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::uint8_t bytes[10] = {};
  if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
  if (LoadU32(bytes, 0) != kImgVersionBits) return std::nullopt;
  std::int16_t dim1 = LoadI16(bytes, 6);
  std::int16_t dim2 = LoadI16(bytes, 8);
  std::int64_t samples = std::int64_t{dim1} * dim2;
  std::error_code error;
  std::uintmax_t size = fs::file_size(path, error);
  if (error || samples <= 0 || size != kImgHeaderSize + 2 * static_cast<std::uint64_t>(samples)) {
    return std::nullopt;
  }
  return std::pair{dim1, dim2};
}

// Whether the image of a scan is up to date, as make tells: it exists, is complete, and is not
// older than the scan.
bool UpToDate(const std::string& scan, const std::string& image) {
  // The system's own times: the C library of Windows gives them to the second only.
  std::optional<std::int64_t> scanTime = platform::ModificationTime(scan.c_str());
  std::optional<std::int64_t> imageTime = platform::ModificationTime(image.c_str());
  if (!scanTime || !imageTime || *imageTime < *scanTime) return false;
  return CompleteImageDimensions(image).has_value();
}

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

// What the workers and the main thread share, behind one lock: both output streams, the progress
// line drawn on standard error, the counts and the list of failed scans.
struct Shared {
  bool check = false;
  bool json = false;
  bool progress = false;  // standard error is a terminal and -q was not given

  std::mutex mutex;
  Counts counts;
  std::vector<std::string> failedScans;
  std::size_t total = 0;  // scans to convert or check
  std::size_t ended = 0;
  std::uint64_t bytesTotal = 0;
  std::uint64_t bytesEnded = 0;
  std::vector<const std::atomic<std::uint64_t>*> running;  // bytes read by each running scan
  std::string current;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::size_t drawn = 0;  // characters of the progress line on the screen
  int stdoutError = 0;

  void Started(const std::string& scan, const std::atomic<std::uint64_t>* read) {
    std::lock_guard lock(mutex);
    running.push_back(read);
    current = scan;
  }

  void Ended(const ScanRecord& record, const std::atomic<std::uint64_t>* read, std::uint64_t cost) {
    std::lock_guard lock(mutex);
    running.erase(std::find(running.begin(), running.end(), read));
    ++ended;
    bytesEnded += cost;
    Record(record);
  }

  // Counts and prints the outcome of one scan; the lock is held.
  void Record(const ScanRecord& record) {
    switch (record.outcome) {
      case Outcome::kConverted:
      case Outcome::kWouldConvert: ++counts.converted; break;
      case Outcome::kUpToDate: ++counts.upToDate; break;
      case Outcome::kFailed:
      case Outcome::kWouldBeRefused:
        ++counts.failed;
        failedScans.push_back(record.scan);
        // With --check a refusal is the answer asked for, given in the record.
        if (record.outcome == Outcome::kFailed) Error(record.scan, record.reason);
        break;
    }
    if (json) {
      Print(JsonRecord(record));
    } else if (check) {
      Print(CheckLine(record));
    }
  }

  // A line on standard output, flushed so that a pipeline sees each record as it comes.
  void Print(const std::string& line) {
    ClearProgress();
    errno = 0;
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) < 0 ||
        std::fflush(stdout) != 0) {
      // A reader that went away is no failure of the conversions.
      if (errno != EPIPE && stdoutError == 0) stdoutError = errno;
    }
  }

  void Error(const std::string& path, const std::string& what) {
    ClearProgress();
    std::fprintf(stderr, "quelbex-batch: %s: %s\n", path.c_str(), what.c_str());
    std::fflush(stderr);
  }

  void ClearProgress() {
    if (drawn == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn), "");
    drawn = 0;
  }

  void DrawProgress() {
    std::lock_guard lock(mutex);
    if (!progress) return;
    Progress now;
    now.done = ended;
    now.total = total;
    now.bytesDone = bytesEnded;
    for (const std::atomic<std::uint64_t>* read : running) now.bytesDone += read->load();
    now.bytesTotal = bytesTotal;
    now.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    now.current = current;
    // One column short of the terminal's width, so that the line never wraps.
    int columns = platform::StandardErrorColumns();
    std::string line =
        ProgressLine(now, columns > 1 ? static_cast<std::size_t>(columns - 1) : kProgressWidth);
    std::size_t pad = drawn > line.size() ? drawn - line.size() : 0;
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    std::fflush(stderr);
    drawn = line.size() + pad;
  }
};

int Usage(const std::string& error) {
  std::fprintf(stderr, "quelbex-batch: %s\nTry 'quelbex-batch --help'.\n", error.c_str());
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  platform::PrepareProcess();
  ParsedOptions parsed = ParseBatchOptions(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(std::max(argc - 1, 0))));
  if (!parsed.options) return Usage(parsed.error);
  BatchOptions& options = *parsed.options;
  if (options.help || options.version) {
    if (options.help) {
      std::fputs(kBatchUsage, stdout);
    } else {
      std::printf("quelbex-batch %s\n", QUELBEX_VERSION);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.jobs == 0) options.jobs = DefaultJobs(std::thread::hardware_concurrency());

  std::atomic<bool> stop{false};
  platform::StopOnInterrupt(&stop);
  Shared shared;
  shared.check = options.check;
  shared.json = options.json;
  shared.progress = !options.quiet && platform::StandardErrorIsTerminal();

  std::vector<std::string> inputs = options.inputs;
  if (options.filesFrom) {
    std::string text;
    std::string why;
    bool listed = false;
    {
      platform::WakeableThread wakeable;  // Windows: the interruption's handler cancels the read
      listed = ReadList(*options.filesFrom, stop, text, why);
    }
    // Interrupted, the batch lists nothing of a list it could not finish (its last name may be cut
    // short), starts nothing, and ends as after any interruption.
    if (stop.load()) {
      text.clear();
    } else if (!listed) {
      std::fprintf(stderr, "quelbex-batch: %s: can't read the list: %s\n",
                   options.filesFrom->c_str(), why.c_str());
      return 2;
    }
    for (std::string& name : SplitNames(text, options.nulSeparated)) {
      inputs.push_back(std::move(name));
    }
  }

  std::vector<ScanItem> found;
  std::vector<ListingProblem> problems;
  for (const std::string& input : inputs) AddScans(input, options.recursive, found, problems);
  for (const ListingProblem& problem : problems) shared.Error(problem.path, problem.what);

  // One sorted list without repeats, the same on every machine of a sharded job.
  std::sort(found.begin(), found.end(),
            [](const ScanItem& a, const ScanItem& b) { return a.scan < b.scan; });
  std::vector<ScanItem> items;
  std::vector<std::string> scanKeys;
  {
    std::unordered_set<std::string> seen;
    for (ScanItem& item : found) {
      std::string key = PathKey(item.scan);
      if (!seen.insert(key).second) continue;
      scanKeys.push_back(std::move(key));
      items.push_back(std::move(item));
    }
  }
  std::vector<std::string> images;
  std::vector<std::string> imageKeys;
  for (const ScanItem& item : items) {
    images.push_back(ImagePathFor(item, options.outputDir));
    imageKeys.push_back(PathKey(images.back()));
  }
  // Collisions are found over the whole list, so that every shard refuses the same scans.
  std::vector<std::optional<std::string>> refusal(items.size());
  for (const Conflict& conflict : FindConflicts(scanKeys, imageKeys)) {
    const std::string& other = items[conflict.other].scan;
    refusal[conflict.scan] =
        conflict.imageIsOther
            ? "its image " + images[conflict.scan] + " is the scan " + other
            : "its image " + images[conflict.scan] + " is also the image of " + other;
  }

  std::vector<Job> jobs;
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!InShard(i, options.shardIndex, options.shardCount)) continue;
    ScanRecord record;
    record.scan = items[i].scan;
    record.image = images[i];
    if (refusal[i]) {
      record.outcome = options.check ? Outcome::kWouldBeRefused : Outcome::kFailed;
      record.reason = *refusal[i];
      std::lock_guard lock(shared.mutex);
      shared.Record(record);
      continue;
    }
    if (!options.check && options.update && UpToDate(items[i].scan, images[i])) {
      record.outcome = Outcome::kUpToDate;
      record.dimensions = CompleteImageDimensions(images[i]);
      std::lock_guard lock(shared.mutex);
      shared.Record(record);
      continue;
    }
    if (!options.check && options.outputDir) {
      fs::path folder = fs::path(images[i]).parent_path();
      std::error_code error;
      if (!folder.empty() && !folders.count(folder) && !fs::create_directories(folder, error) &&
          error) {
        record.outcome = Outcome::kFailed;
        record.reason = "can't create the folder " + folder.string() + ": " + error.message();
        std::lock_guard lock(shared.mutex);
        shared.Record(record);
        continue;
      }
      folders.insert(folder);
    }
    Job job;
    job.item = i;
    job.image = images[i];
    std::error_code error;
    fs::file_status status = fs::status(items[i].scan, error);
    if (fs::is_regular_file(status)) {
      job.bytes = fs::file_size(items[i].scan, error);
      if (error) job.bytes.reset();
    }
    job.cost = job.bytes ? *job.bytes : fs::exists(status) ? kLargestScan : 0;
    jobs.push_back(std::move(job));
  }

  std::vector<std::uint64_t> costs;
  for (const Job& job : jobs) costs.push_back(job.cost);
  {
    std::lock_guard lock(shared.mutex);
    shared.total = jobs.size();
    for (const Job& job : jobs) shared.bytesTotal += job.bytes.value_or(0);
    shared.start = std::chrono::steady_clock::now();
  }
  // The rasters in flight stay within half of the memory; a scan's size bounds its raster.
  std::uint64_t memory = platform::PhysicalMemoryBytes();
  std::uint64_t budget = memory > 0 ? memory / 2 : UINT64_MAX;

  auto run = [&](std::size_t index) {
    const Job& job = jobs[index];
    const ScanItem& item = items[job.item];
    // The scan or the image may be a stream that waits: a stop wakes the conversion from it, but
    // not the lines of its record, which are written whole.
    std::optional<platform::WakeableThread> wakeable(std::in_place);
    std::atomic<std::uint64_t> read{0};
    shared.Started(item.scan, &read);
    ConversionControl control;
    control.stop = &stop;
    control.bytesRead = &read;
    ScanRecord record;
    record.scan = item.scan;
    record.image = job.image;
    record.bytes = job.bytes;
    auto begin = std::chrono::steady_clock::now();
    if (options.check) {
      ScanCheck result = CheckScanFile(item.scan.c_str(), control);
      if (result.refusal) {
        record.outcome = Outcome::kWouldBeRefused;
        record.reason = result.refusal->what;
      } else {
        record.outcome = Outcome::kWouldConvert;
        record.dimensions = std::pair{result.dim1, result.dim2};
        record.check = CheckFigures{result.promisedBytes, result.fileBytes, result.minimum,
                                    result.maximum,       result.extent1,   result.extent2,
                                    result.valueExtent,   result.valueTop};
      }
    } else if (std::optional<Failure> failure =
                   ConvertScanFile(item.scan.c_str(), job.image.c_str(), control)) {
      record.outcome = Outcome::kFailed;
      record.reason = failure->what;
    } else {
      record.outcome = Outcome::kConverted;
      record.dimensions = CompleteImageDimensions(job.image);
    }
    record.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    wakeable.reset();
    shared.Ended(record, &read, job.cost);
  };
  // After a stop every tick wakes the workers again, for one may enter a wait just after a wake.
  auto tick = [&shared] {
    shared.DrawProgress();
    platform::WakeBlockedThreads();
  };
  PoolRun pool = RunWithinBudget(costs, options.jobs, budget, stop, run, tick, kTick);

  bool interrupted = stop.load();
  std::lock_guard lock(shared.mutex);
  shared.ClearProgress();
  if (!pool.threadFailure.empty() && pool.threads > 0) {
    std::fprintf(stderr,
                 "quelbex-batch: can't start more than %zu worker threads: %s; went on with %zu\n",
                 pool.threads, pool.threadFailure.c_str(), pool.threads);
  } else if (!pool.threadFailure.empty()) {
    std::fprintf(
        stderr,
        "quelbex-batch: can't start a worker thread: %s; went on in the main thread alone\n",
        pool.threadFailure.c_str());
  }
  if (interrupted) {
    std::fprintf(stderr, "quelbex-batch: interrupted; %zu scans not started\n",
                 jobs.size() - pool.started);
  }
  if (shared.json) shared.Print(JsonSummary(shared.counts, options.check, interrupted));
  if (shared.stdoutError != 0) {
    std::fprintf(stderr, "quelbex-batch: standard output: %s\n", std::strerror(shared.stdoutError));
  }
  for (const std::string& line : SummaryLines(shared.counts, shared.failedScans, options.check)) {
    std::fprintf(stderr, "quelbex-batch: %s\n", line.c_str());
  }
  std::fflush(stderr);
  if (interrupted) return 130;
  return shared.counts.failed > 0 || !problems.empty() || shared.stdoutError != 0 ? 1 : 0;
}
