#pragma once
// --manifest: the log of a run's images. FILE holds JSON Lines: a header record of the run, then
// the record of each image written or found up to date, the same record as --json's line; beside
// it FILE.sha256 holds the lines of sha256sum for each image and each scan. A record is added only
// once its image is durable, each file a whole line at a time, so that whatever stops the run
// (a crash, a power loss, a signal) every record left is true; a reader ignores a cut last line.
// A batch starts both files anew; a watch adds to them, its last record of an image the one that
// counts.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "batch/report.h"
#include "common/failure.h"
#include "platform/file.h"

/// What the header record says of a run.
struct RunOrigin {
  std::string version;               // of quelbex-batch
  std::vector<std::string> command;  // the command line, its program first
  std::string host;                  // the machine's name
  std::string started;               // UTC, ISO 8601 (IsoTime)
  std::string folder;                // the working folder, absolute: what relative paths are in
};

/// The header record, without a newline: {"run":{"version":...,"command":[...],"host":...,
/// "started":...,"folder":...}}.
std::string ManifestHeader(const RunOrigin& origin);

/// Whether |record| belongs in a manifest: its image was written (converted, repaired) or found up
/// to date, and both hashes are known.
bool InManifest(const ScanRecord& record);

/// The line of sha256sum for the hash |hex| of |path|, with its newline. A path that holds a
/// backslash, a newline or a carriage return has them as \\, \n and \r, and the line starts with
/// a backslash, as GNU sha256sum writes and reads them.
std::string Sha256SumLine(std::string_view hex, std::string_view path);

/// The path that a line of sha256sum (without its newline) names, unescaped; none where |line| is
/// not such a line.
std::optional<std::string> Sha256SumPath(std::string_view line);

/// The checksum file of the manifest at |path|: |path| + ".sha256".
std::string ChecksumPath(const std::string& path);

/// Reads the whole of the manifest's file at |path| into |text|; a failure names the path and the
/// system's reason.
std::optional<Failure> ReadManifestFile(const std::string& path, std::string& text);

/// A file that is only ever appended to, a whole line at a time, at offsets of its own.
class AppendedFile {
 public:
  /// Opens |path|, creating it where it is missing, shared for reading alone (a second writer is
  /// refused). Without |append| it is cut to nothing; with it, a cut last line is cut away and
  /// |kept| is given what the file holds. Either way the file is flushed (a cut must be on the
  /// disk before anything it took away is rewritten). A failure names |path|.
  std::optional<Failure> Open(const std::string& path, bool append, std::string* kept = nullptr);
  /// Writes |lines| at the end; a failure cuts the file back to its whole lines where it can.
  std::optional<Failure> Append(std::string_view lines);
  std::optional<Failure> Flush();
  bool is_open() const { return file_.is_open(); }
  void Close() { file_ = platform::File(); }

 private:
  std::string path_;
  platform::File file_;
  std::uint64_t end_ = 0;
};

/// The two files of a manifest, written from the records of a run's images as they become
/// durable. Add may be called from any thread.
class ManifestWriter {
 public:
  /// Opens the manifest at |path| and its checksum file and writes |header| (ManifestHeader): a
  /// batch starts both anew, a watch (|append|) adds to them.
  std::optional<Failure> Open(const std::string& path, bool append, const std::string& header);

  /// A watch's pass writes the images and reads the scans at |paths| again: their lines leave the
  /// checksum file first (it is written whole again, as a document is), so that it never names
  /// an image being rewritten.
  std::optional<Failure> Forget(const std::set<std::string>& paths);

  /// Adds the record of |record|'s image, which is durable, and the lines of its image and scan;
  /// nothing where it is not InManifest. After a failure nothing more is added: Failed() says it.
  void Add(const ScanRecord& record);

  /// Flushes both files; with the failure met since Open, if any (then said only once).
  std::optional<Failure> Flush();

 private:
  std::optional<Failure> Keep(std::optional<Failure> failure);  // with |mutex_| held
  std::optional<Failure> RewriteSums();  // the checksum file written whole from |lines_|, likewise

  std::mutex mutex_;
  std::string path_;
  AppendedFile records_;
  AppendedFile sums_;
  std::vector<std::string> lines_;         // of the checksum file, in order; "" once forgotten
  std::map<std::string, std::size_t> at_;  // the line of each path in |lines_|
  std::optional<Failure> failure_;
  bool said_ = false;
};
