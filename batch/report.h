#pragma once
// What quelbex-batch prints, as text: the progress line, the check records, the JSON records and
// the summary. Functions over plain values; the caller writes them out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/array_task.h"
#include "common/failure.h"
#include "common/image_figures.h"
#include "common/sha256.h"

/// Where a batch stands, for the progress line.
struct Progress {
  std::size_t done = 0;  // scans ended, converted or not
  std::size_t total = 0;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  double seconds = 0;   // since the conversions began
  std::string current;  // the scan started last
};

/// "12/1000 1% 1.5/128.0 MiB 45.2 MiB/s 0:02 left dir/x.spm", at most |width| characters: a long
/// scan path loses its start.
std::string ProgressLine(const Progress& progress, std::size_t width);

/// What a batch does with its scans: convert them, --check them or --verify their images.
enum class Task { kConvert, kCheck, kVerify, kRepair };  // kRepair: --verify --repair

/// The outcome of one scan, for the records and the summary. kMatches to kRefused are those of
/// --verify.
enum class Outcome {
  kConverted,
  kUpToDate,
  kFailed,
  kInterrupted,  // a stop cut it short, in any task
  kWouldConvert,
  kWouldBeRefused,
  kMatches,
  kDiffers,  // the reason says what (ImageComparison::Describe)
  kMissing,
  kRefused,
  kExcluded,     // by --exclude: set aside, in any task
  kRepaired,     // --repair: its image did not match, and is converted again
  kScanChanged,  // --verify --manifest: the scan's bytes are not those of its conversion
  kScanGone,     // --verify --manifest: a scan recorded under the audit's roots is gone
};

/// One scan's record.
struct ScanRecord {
  std::string scan;
  std::string image;
  Outcome outcome = Outcome::kConverted;
  std::string reason;  // for kFailed and kWouldBeRefused
  std::optional<std::pair<std::int16_t, std::int16_t>> dimensions;
  std::optional<std::uint64_t> bytes;  // the scan file's size
  double milliseconds = 0;
  std::optional<ImageFigures> check;       // what --check found
  std::optional<ImageFigures> figures;     // what the scan (or an image up to date) gives, if known
  std::vector<std::uint8_t> thumbnail;     // a PNG of the image, for --report
  std::string preview;                     // the path of its PNG, with --preview
  std::vector<std::string> warnings;       // what the image does not show as the scan holds it
  FailureCode code = FailureCode::kOther;  // of a refusal or failure: its kind, for a program
  int error = 0;  // of a failure: the system's error code where it refused a call, else 0
  // Where the run takes hashes (BatchOptions::hashes), what it read or wrote of the two files.
  std::optional<Sha256> scanSha256;          // of the whole scan file
  std::optional<Sha256> imageSha256;         // of the whole image file
  std::optional<std::uint64_t> imageBytes;   // the image file's size
  std::optional<std::int64_t> scanModified;  // the scan's time as read (platform::FileInfo)
  bool unrecorded = false;  // --verify --manifest: the manifest holds no record of its image
};

/// Whether |outcome| is a refusal or failure, whose record carries a code beside its reason.
bool IsFailure(Outcome outcome);

/// The line of --check for |record|, without a newline:
/// "<scan>: 256 x 256, the header promises 131584 bytes, the file has 131584; ..." or
/// "<scan>: would be refused: <reason>".
std::string CheckLine(const ScanRecord& record);

/// The line of --verify for |record|, without a newline: "<scan>: matches", "<scan>: differs:
/// ...", "<scan>: longer than its image by 4 bytes", "<scan>: incomplete", "<scan>: missing" or
/// "<scan>: refused: <reason>".
std::string VerifyLine(const ScanRecord& record);

/// The status of |outcome| as the records name it: "converted", "up to date", "matches", ...
const char* StatusName(Outcome outcome);

/// The length of the UTF-8 sequence at the start of |text|, or 0 where it is not a valid one.
std::size_t Utf8Length(std::string_view text);

/// The line of a watch for a converted |record|, without a newline:
/// "<scan>: converted to <image> in 35 ms".
std::string ConvertedLine(const ScanRecord& record);

/// The line of -v for |record|, without a newline: ConvertedLine for one converted, else
/// "<scan>: <status> (<image>) in 2 ms".
std::string ScanLine(const ScanRecord& record);

/// Whether |record| is a refusal of a scan that a writer may still be at: shorter than its header
/// promises, or changed while it was read. A watch takes it again when it has settled.
bool StillBeingWritten(const ScanRecord& record);

/// The JSON object of |record| on one line, without a newline.
std::string JsonRecord(const ScanRecord& record);

/// |time| as ISO 8601 in UTC, to the second ("2027-01-03T00:12:34Z"), or with |fraction| to the
/// nanosecond ("2027-01-03T00:12:34.123456789Z").
std::string UtcText(std::chrono::sys_time<std::chrono::nanoseconds> time, bool fraction);

/// A file's time |fileTime| (platform::FileInfo::modified) as ISO 8601 in UTC, to the
/// nanosecond: "2027-01-03T00:12:34.123456789Z".
std::string FileTimeText(std::int64_t fileTime);

/// |name| as a terminal may show it: unchanged where it holds no control character, otherwise
/// quoted as a shell reads it back, as ls does: $'a\033b.spm'.
std::string TerminalName(std::string_view name);

/// |text| for a terminal: each control character becomes '?'.
std::string TerminalText(std::string_view text);

/// |text| as a JSON string, quoted. Bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

/// "scan" for one, "scans" otherwise.
const char* ScansWord(std::size_t count);

struct Counts {
  std::size_t converted = 0;  // with --check: would convert
  std::size_t upToDate = 0;
  std::size_t failed = 0;   // with --check: would be refused; with --verify: refused
  std::size_t refused = 0;  // of those failed: refused by --verify, told apart by --repair
  std::size_t repaired = 0;
  std::size_t matches = 0;  // the three of --verify
  std::size_t differ = 0;
  std::size_t missing = 0;
  std::size_t changed = 0;       // scans changed since their conversion (--verify --manifest)
  std::size_t gone = 0;          // recorded scans gone from the disk, likewise
  std::size_t unrecorded = 0;    // scans with no record in the manifest, of those counted above
  std::size_t interrupted = 0;   // cut short by a stop
  std::size_t notStarted = 0;    // never begun, for a stop came first (set by the caller)
  std::size_t incomplete = 0;    // a watch's scans still being written when it ended
  std::size_t outsideRange = 0;  // of those converted: with samples that wrap
  std::size_t flat = 0;          // of those converted: flat scans, all zeros in their images
  std::size_t excluded = 0;      // set aside by --exclude: not among the scans of total()
  std::size_t total() const {
    return converted + upToDate + failed + repaired + matches + differ + missing + changed + gone +
           interrupted + notStarted + incomplete;
  }
};

/// One count of the summary, by the name that the summary line gives it.
struct SummaryCount {
  const char* name;  // "converted", "up to date", "would be refused", "not started", ...
  std::size_t count;
  bool optional;  // left out where it is 0
  bool part;      // a part of the count before it ("1 of them with samples outside the range")
};

/// The counts of |task| in the order of the summary line.
std::vector<SummaryCount> SummaryCounts(const Counts& counts, Task task);

/// What the summary says of a batch's records, taken in the order they ended: the counts of each
/// scan's last outcome (a watch records a scan again each time it changes) and the scans whose
/// last outcome is a failure, in the order of those records.
class Tally {
 public:
  /// |incompleteSoFar|: a scan StillBeingWritten is counted incomplete, not failed (a watch).
  explicit Tally(bool incompleteSoFar = false) : incompleteSoFar_(incompleteSoFar) {}
  void Add(const ScanRecord& record);

  const Counts& counts() const { return counts_; }
  std::vector<std::string> FailedScans() const;

  /// The outcome recorded last for |scan| into |image|, if any.
  std::optional<Outcome> LastOutcome(const std::string& scan, const std::string& image) const;

 private:
  using Key = std::pair<std::string, std::string>;  // scan and image
  struct Last {
    Outcome outcome;
    bool outsideRange;  // the warnings of the record, by kind
    bool flat;
    bool incomplete;
    bool unrecorded;
  };
  void Count(const Key& key, const Last& last, bool add);

  bool incompleteSoFar_;
  Counts counts_;
  std::map<Key, Last> last_;
  std::vector<Key> failed_;  // in the order they failed
};

/// The exit status of a batch: 130 when |interrupted|, 1 when a scan's last outcome is a failure,
/// a difference, a missing image, a scan changed since its conversion or gone, a scan that the
/// manifest has no record of, or when |problems| were
/// met (a name that could not be listed, a page or standard output that could not be written), 0
/// otherwise.
int ExitStatus(const Counts& counts, bool interrupted, bool problems);

/// The last lines on standard error, each without "quelbex-batch: " and a newline: where --shard
/// auto found the |shard|, "shard K/N from VARIABLE"; the first 20 failed scans (with --verify:
/// those whose image does not match), a count of the others, then
/// "N scans: C converted, U up to date, F failed" ("1 scan: ..."; with --check:
/// "N scans: K would convert, F would be refused"; with --verify:
/// "N scans: M match, D differ, X missing, F refused"; with --repair:
/// "N scans: M match, R repaired, F refused", and ", E failed" after the repaired where repairs
/// failed), then ", I interrupted, S not started"
/// where those are not 0, and after the converted, ", W of them with samples outside the range"
/// and ", Z of them flat" likewise. A batch whose listing found no scan at all (|noneFound|;
/// not an empty shard of a list) says so: "0 scans: no scan found".
std::vector<std::string> SummaryLines(const Counts& counts,
                                      const std::vector<std::string>& failedScans, Task task,
                                      const std::optional<ArrayShard>& shard = std::nullopt,
                                      bool noneFound = false);

/// The last line of SummaryLines; "0 scans: no scan found" only where |noneFoundSaid|.
std::string SummaryLine(const Counts& counts, Task task, bool noneFoundSaid = false);

/// The summary as one JSON object on one line: {"summary": {...}}.
std::string JsonSummary(const Counts& counts, Task task, bool interrupted);
