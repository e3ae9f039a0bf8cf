#pragma once
// The command line of quelbex-batch: options in the usual shapes (-j 4, -j4, --jobs 4,
// --jobs=4, bundled short flags such as -rq, -- before names that start with a dash).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process.h"

struct BatchOptions {
  std::vector<std::string> inputs;       // scans and folders, as given
  std::optional<std::string> outputDir;  // -o: where the images go; beside each scan otherwise
  bool recursive = false;                // -r
  bool relative = false;                 // -R: each scan's path as given is kept under -o
  int jobs = 0;                          // -j; 0 until set
  std::vector<std::string> filesFrom;    // --files-from, each time it is given; "-" is stdin
  bool nulSeparated = false;             // -0
  std::vector<std::string> excludes;     // --exclude, each time it is given
  std::vector<std::string> excludeFrom;  // --exclude-from: files of patterns; "-" is stdin
  int shardIndex = 1;                    // --shard K/N: K
  int shardCount = 1;                    //              N
  bool shardAuto = false;                // --shard auto: K and N from the array task's variables
  std::optional<int> shardAutoCount;     // --shard auto/N: N, where the variables lack it
  bool update = false;
  bool check = false;
  bool strict = false;                  // refuse a scan whose image would not show it as it is
  bool verify = false;                  // compare each image with the one its scan gives
  bool repair = false;                  // --verify --repair: convert again each image that differs
  bool preview = false;                 // a PNG beside each image
  std::optional<int> previewSize;       // --preview-size: the longest side in pixels; 0 keeps all
  std::optional<std::string> report;    // --report: the HTML page of the whole batch
  std::optional<std::string> manifest;  // --manifest: the log of the images written (with
                                        // --verify: read, and the scans checked against it)
  bool json = false;
  /// The SHA-256 of each scan and image and the scan's time: set by ParseBatchOptions for
  /// --manifest, and then carried by --json's records and --report's cards as well.
  bool hashes = false;
  bool quiet = false;
  bool verbose = false;               // -v: a line on standard error for each scan that ends
  bool watch = false;                 // --watch: convert the folders' scans as they come
  double settleSeconds = 2;           // --settle: how long a scan must rest before it is taken
  std::optional<double> pollSeconds;  // --poll: rescan at this interval instead of events
  bool help = false;
  bool version = false;
};

struct ParsedOptions {
  std::optional<BatchOptions> options;  // set when the command line is usable
  std::string error;                    // why not, otherwise, as one line
};

/// Parses the arguments after the program name. Fails on an unknown option, a missing or
/// malformed value, -0 without --files-from, --preview-size without --preview, --repair without
/// --verify, --verify with --update or --check, --preview with --check, --settle or --poll without
/// --watch, --watch with
/// --check, --verify, --report, --files-from or --shard, and a command line that names no scan
/// (unless it asks for --help or --version). Leaves jobs at 0 when -j is not given.
ParsedOptions ParseBatchOptions(std::span<const char* const> args);

/// The longest side of a PNG of --preview where --preview-size is not given.
inline constexpr int kDefaultPreviewSize = 512;

/// The default of -j: four for each processor that the process may run on, at most 64; the
/// processors are the fewest of those that |facts| tells (the machine's, the affinity mask's, the
/// CPU quota rounded up). A figure that is not told bounds nothing; 1 where neither the machine's
/// nor the mask's is told.
int DefaultJobs(const platform::ProcessorFacts& facts);

/// The text of --help.
extern const char kBatchUsage[];
