#include "batch/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

const char kBatchUsage[] =
    R"(Usage: quelbex-batch [options] SCAN|FOLDER...
Converts scan files (.spm) into image files (.img), many at once, each image the same as
'quelbex SCAN IMAGE' writes. A folder gives the scan files in it (names ending in .spm, in any
case); a file named on the command line or in a list is taken whatever its name.

  -o, --output DIR      put the images in DIR (created when missing), not beside each scan
  -r, --recursive       search folders recursively; under -o the relative folders are kept
  -R, --relative        under -o, keep each scan's path as given or listed (from a '/./' in
                        it where there is one), not only its name
  -j, --jobs N          run N conversions at once (default: 4 per processor it may use, at most 64)
      --files-from FILE also convert the scans named in FILE, one a line ('-': standard input);
                        may be given more than once
  -0                    the names in --files-from are separated by NUL characters
      --exclude PATTERN convert no scan whose path as listed matches PATTERN ('*' and '?'
                        within one folder, '**' across folders, [a-z]); counted as excluded
      --exclude-from FILE
                        the patterns of FILE, one a line (with -0: NUL-separated)
      --shard K/N       take only every N-th scan of the sorted list, starting at the K-th
      --shard auto      take K and N from the array task this runs in: Slurm, PBS, SGE, LSF,
                        Kubernetes (Indexed Job) or AWS Batch; the summary says which variable
      --shard auto/N    the same, N tasks, for a scheduler that does not tell (Kubernetes, PBS)
      --update          skip a scan whose image is complete and not older than the scan (the
                        images of quelbex-batch carry the time their scan had when it was read)
      --check           convert nothing; print what each conversion would give
      --strict          refuse a scan whose image would not show it as it is (samples outside
                        -2047 to 2048, which wrap, or every sample the same), writing nothing
      --verify          write no image: compare each image on the disk, byte for byte, with the
                        one its scan gives, and print one result per scan (matches, differs:
                        what, longer or shorter than its image, incomplete, missing, refused)
      --repair          with --verify: convert again each scan whose image does not match
      --preview         also write a PNG of each image beside it (x.img: x.png): 8-bit gray, the
                        first row at the top; with --update or --verify, only where the image is
                        right and its PNG missing or older
      --preview-size N  the longest side of a PNG in pixels, downscaled by area averaging
                        (default 512; 0 keeps every sample)
      --report FILE     also write one HTML page of the whole batch: the counts, the failures
                        with their reasons, and every image as a thumbnail with its figures
      --manifest FILE   also write FILE, one JSON line for the run and one for each image
                        written or up to date (its scan's and its own size and SHA-256), and
                        FILE.sha256 for 'sha256sum -c'; with --watch, appended to; with
                        --verify, read: a scan changed since its conversion is said, and an
                        image must also have the hash recorded
      --json            print one JSON object per scan and one for the summary
  -q, --quiet           no progress line, only failures and the summary
  -v, --verbose         a line on standard error for each scan as it ends: its outcome, its
                        image and the milliseconds it took
      --watch           convert what --update would, then each scan written, copied or moved
                        into the folders (and with -r into folders below) once it has settled,
                        until interrupted; one line per conversion unless -q
      --settle SECONDS  with --watch: take a scan once it has not changed for SECONDS
                        (default 2; 0: at its writer's close, on Linux)
      --poll SECONDS    with --watch: look at the folders every SECONDS instead of waiting for
                        the system's notifications (for NFS and SMB shares)
      --help            show this help and exit
      --version         show the version and exit

The image of x.spm is x.img; of a name without that extension, the name plus .img.
Exit status: 0 when nothing failed (with --verify: every image matches), 1 when any scan failed or
was refused, 2 for a usage error, 130 when interrupted.
)";

namespace {

constexpr int kMaxJobs = 1024;
constexpr double kMaxSeconds = 86400;

bool ParseNumber(std::string_view text, int& value) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

bool ParseJobs(std::string_view text, BatchOptions& options, std::string& error) {
  int jobs = 0;
  if (!ParseNumber(text, jobs) || jobs < 1 || jobs > kMaxJobs) {
    error = "--jobs takes a whole number from 1 to " + std::to_string(kMaxJobs) + ", not '" +
            std::string(text) + "'";
    return false;
  }
  options.jobs = jobs;
  return true;
}

bool ParsePreviewSize(std::string_view text, BatchOptions& options, std::string& error) {
  int size = 0;
  if (!ParseNumber(text, size) || size < 0 || size > 32767) {
    error = "--preview-size takes a whole number from 0 to 32767, not '" + std::string(text) + "'";
    return false;
  }
  options.previewSize = size;
  return true;
}

bool ParseShard(std::string_view text, BatchOptions& options, std::string& error) {
  std::size_t slash = text.find('/');
  std::string_view before = text.substr(0, slash);
  int k = 0;
  int n = 0;
  bool hasCount = slash != std::string_view::npos && ParseNumber(text.substr(slash + 1), n);
  bool automatic = before == "auto" && (slash == std::string_view::npos || (hasCount && n >= 1));
  if (!automatic && (!hasCount || !ParseNumber(before, k) || k < 1 || k > n)) {
    error = "--shard takes K/N with 1 <= K <= N, auto or auto/N, not '" + std::string(text) + "'";
    return false;
  }
  // The last --shard given counts, as for the other options.
  options.shardAuto = automatic;
  options.shardAutoCount = automatic && hasCount ? std::optional<int>(n) : std::nullopt;
  options.shardIndex = automatic ? 1 : k;
  options.shardCount = automatic ? 1 : n;
  return true;
}

// Seconds as a decimal number: 0 to a day for --settle, more than 0 for --poll.
bool ParseSeconds(std::string_view name, std::string_view text, bool zero, double& seconds,
                  std::string& error) {
  double value = -1;
  const char* end = text.data() + text.size();
  auto [stop, failure] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (failure != std::errc() || stop != end || text.empty() || !(value >= 0) ||
      value > kMaxSeconds || (!zero && value == 0)) {
    error = "--" + std::string(name) + " takes seconds, " + (zero ? "from 0" : "more than 0") +
            " to 86400, not '" + std::string(text) + "'";
    return false;
  }
  seconds = value;
  return true;
}

// The options that take a value, by their long name; 0 for those without a short one.
struct ValueOption {
  std::string_view name;
  char letter;
};
constexpr ValueOption kValueOptions[] = {
    {"output", 'o'},     {"jobs", 'j'},       {"files-from", 0}, {"shard", 0},
    {"preview-size", 0}, {"report", 0},       {"settle", 0},     {"poll", 0},
    {"exclude", 0},      {"exclude-from", 0}, {"manifest", 0}};

bool TakeValue(std::string_view name, std::string_view value, BatchOptions& options,
               std::string& error) {
  // The three that name a path, which may not be empty.
  if (name == "output" || name == "report" || name == "manifest") {
    if (value.empty()) {
      error = "--" + std::string(name) + (name == "output" ? " needs a folder" : " needs a file");
      return false;
    }
    (name == "output"   ? options.outputDir
     : name == "report" ? options.report
                        : options.manifest) = std::string(value);
    return true;
  }
  if (name == "jobs") return ParseJobs(value, options, error);
  if (name == "settle") return ParseSeconds(name, value, true, options.settleSeconds, error);
  if (name == "poll") {
    double seconds = 0;
    if (!ParseSeconds(name, value, false, seconds, error)) return false;
    options.pollSeconds = seconds;
    return true;
  }
  if (name == "files-from" || name == "exclude" || name == "exclude-from") {
    (name == "files-from" ? options.filesFrom
     : name == "exclude"  ? options.excludes
                          : options.excludeFrom)
        .emplace_back(value);
    return true;
  }
  if (name == "preview-size") return ParsePreviewSize(value, options, error);
  return ParseShard(value, options, error);
}

bool TakeFlag(std::string_view name, BatchOptions& options) {
  struct Flag {
    std::string_view name;
    bool BatchOptions::*member;
  };
  static constexpr Flag kFlags[] = {
      {"recursive", &BatchOptions::recursive}, {"relative", &BatchOptions::relative},
      {"update", &BatchOptions::update},       {"check", &BatchOptions::check},
      {"verify", &BatchOptions::verify},       {"preview", &BatchOptions::preview},
      {"json", &BatchOptions::json},           {"quiet", &BatchOptions::quiet},
      {"watch", &BatchOptions::watch},         {"strict", &BatchOptions::strict},
      {"help", &BatchOptions::help},           {"version", &BatchOptions::version},
      {"repair", &BatchOptions::repair},       {"verbose", &BatchOptions::verbose}};
  for (const Flag& flag : kFlags) {
    if (flag.name == name) {
      options.*flag.member = true;
      return true;
    }
  }
  return false;
}

std::string_view LongNameOf(char letter) {
  switch (letter) {
    case 'o': return "output";
    case 'j': return "jobs";
    case 'r': return "recursive";
    case 'R': return "relative";
    case 'q': return "quiet";
    case 'v': return "verbose";
    default: return {};
  }
}

}  // namespace

int DefaultJobs(const platform::ProcessorFacts& facts) {
  // Where nothing is told, one: the machine may have no more.
  if (facts.online == 0 && facts.affinity == 0) return 1;
  double processors = std::numeric_limits<double>::infinity();
  if (facts.online != 0) processors = std::min(processors, double(facts.online));
  if (facts.affinity != 0) processors = std::min(processors, double(facts.affinity));
  // A quota of 1.5 processors keeps two busy part of the time; under a quota of 0.2, one.
  if (facts.quota && *facts.quota > 0) processors = std::min(processors, std::ceil(*facts.quota));
  // A conversion waits for the disk much of its time, which holds no processor: the writes of a
  // large image wait for the system's write-back and its own flush (on 15 processors, 20 scans of
  // 4096 x 4096 take 0.84 s at -j 8 and 0.73 s at -j 60; on two, 0.98 s at -j 2 and 0.77 s at
  // -j 8). Small images share their flushes in groups whatever the number.
  return static_cast<int>(std::min(64.0, 4 * processors));
}

ParsedOptions ParseBatchOptions(std::span<const char* const> args) {
  BatchOptions options;
  std::string error;
  bool namesOnly = false;
  bool settleGiven = false;
  auto fail = [](std::string why) { return ParsedOptions{std::nullopt, std::move(why)}; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (namesOnly || arg.size() < 2 || arg[0] != '-') {
      options.inputs.emplace_back(arg);
    } else if (arg == "--") {
      namesOnly = true;
    } else if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::optional<std::string_view> value;
      if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
      }
      bool takesValue = std::any_of(std::begin(kValueOptions), std::end(kValueOptions),
                                    [name](const ValueOption& o) { return o.name == name; });
      if (takesValue) {
        if (!value) {
          if (i + 1 == args.size()) return fail("--" + std::string(name) + " needs a value");
          value = args[++i];
        }
        if (!TakeValue(name, *value, options, error)) return fail(error);
        settleGiven = settleGiven || name == "settle";
      } else if (value || !TakeFlag(name, options)) {
        return fail("unknown option '" + std::string(arg) + "'");
      }
    } else {
      // Bundled short options: -rq, -j4, -o DIR, -0.
      for (std::size_t at = 1; at < arg.size(); ++at) {
        char letter = arg[at];
        if (letter == '0') {
          options.nulSeparated = true;
          continue;
        }
        std::string_view name = LongNameOf(letter);
        // (Built with append: GCC 12 warns wrongly about operator+ over a char here.)
        std::string shortName = "-";
        shortName += letter;
        if (name.empty()) return fail("unknown option '" + shortName + "'");
        if (letter == 'o' || letter == 'j') {
          std::string_view value = arg.substr(at + 1);
          if (value.empty()) {
            if (i + 1 == args.size()) return fail(shortName + " needs a value");
            value = args[++i];
          }
          if (!TakeValue(name, value, options, error)) return fail(error);
          break;
        }
        TakeFlag(name, options);
      }
    }
  }
  if (options.help || options.version) return ParsedOptions{std::move(options), {}};
  if (options.nulSeparated && options.filesFrom.empty() && options.excludeFrom.empty()) {
    return fail("-0 is for the names of --files-from, and no --files-from is given");
  }
  // --verify and --check write no image, and --update decides which images to write.
  if (options.verify && (options.update || options.check)) {
    return fail(std::string("--verify can't be given with ") +
                (options.update ? "--update" : "--check"));
  }
  // What to repair is what the audit finds.
  if (options.repair && !options.verify) {
    return fail("--repair is for the images of --verify, and no --verify is given");
  }
  if (options.preview && options.check) {
    return fail("--preview writes files, and --check writes nothing");
  }
  if (options.manifest && options.check) {
    return fail("--manifest records the images written, and --check writes nothing");
  }
  if (options.previewSize && !options.preview) {
    return fail("--preview-size is for the PNGs of --preview, and no --preview is given");
  }
  if (options.inputs.empty() && options.filesFrom.empty()) return fail("no scan or folder named");
  if (!options.watch && (settleGiven || options.pollSeconds)) {
    return fail(std::string(settleGiven ? "--settle" : "--poll") +
                " is for --watch, which is not given");
  }
  // A watch takes folders, writes images, and decides by --update's rule which to write.
  const std::pair<bool, const char*> notWithWatch[] = {
      {options.check, "--check"},
      {options.verify, "--verify"},
      {options.report.has_value(), "--report"},
      {!options.filesFrom.empty(), "--files-from"},
      {options.relative, "--relative"},
      {!options.excludes.empty() || !options.excludeFrom.empty(), "--exclude"},
      {options.shardCount > 1 || options.shardAuto, "--shard"}};
  for (const auto& [given, name] : notWithWatch) {
    if (options.watch && given) return fail(std::string("--watch does not go with ") + name);
  }
  // SHA-256 over every byte read and written costs more than the conversion itself where the disk
  // keeps up: taken for a manifest alone, and then shown by the records and the page too.
  options.hashes = options.manifest.has_value();
  return ParsedOptions{std::move(options), {}};
}
