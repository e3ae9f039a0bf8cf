#pragma once
// --verify --manifest: what a manifest recorded of each image, read back, and the verdict of
// --verify on a scan and its image weighed against it. The scans are the one thing a lab can't
// make again: a scan whose bytes changed since its conversion is said, with both hashes, and an
// image is right only where it is the image that its conversion wrote as well as the one its scan
// gives now. A record's paths are taken in its run's working folder, so that an audit finds it
// from any folder, by relative or absolute paths; the audit also says the scans that it could not
// vouch for: those without a record, and those recorded under its roots but gone.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "batch/report.h"
#include "common/failure.h"

/// What a manifest recorded of one image and its scan; hashes in hexadecimal.
struct RecordedImage {
  std::string scan;       // ResolvedPath in its run's folder, where the run names one
  bool resolved = false;  // whether it does: else the paths are as written, as older runs kept them
  std::optional<std::uint64_t> scanBytes;
  std::string scanSha256;
  std::optional<std::uint64_t> imageBytes;
  std::string imageSha256;
};

/// The last record of each image path (ResolvedPath, as the scan's) in a manifest.
using RecordedImages = std::map<std::string, RecordedImage>;

/// The absolute working folder, or "" where the system can't tell it.
std::string WorkingFolder();

/// |path| lexically normalised, without a trailing separator, and where it is relative and
/// |folder| is not "", taken in |folder|: "in/./a.spm" in "/w" is "/w/in/a.spm"; "." alone is "".
std::string ResolvedPath(std::string_view path, std::string_view folder);

/// The record of |record|'s image and its scan in |recorded|, the paths of |record| taken in the
/// audit's working folder |folder|; none where there is none.

const RecordedImage* FindRecord(const RecordedImages& recorded, const ScanRecord& record,
                                const std::string& folder);

/// The records of the JSON Lines |text|, each one's paths resolved in the folder of the header
/// record before it. A line that is not a JSON object with a scan, an image and their hashes (the
/// header record, a line cut by a crash) gives no record.
RecordedImages ParseManifest(std::string_view text);

/// Reads the manifest at |path| into |images|; a failure names the path and the system's reason.
std::optional<Failure> ReadManifest(const std::string& path, RecordedImages& images);

/// Weighs the --verify |record| of a scan (its outcome as the comparison found it, its hashes as
/// read) against what |recorded| says of its image, where it says anything:
/// - a scan whose size or SHA-256 is not the one recorded is kScanChanged, its reason naming both
///   hashes, then whether its image is the one its conversion wrote (the hash recorded) and what
///   the comparison with the scan as it is now found;
/// - a scan refused as not found is kScanGone;
/// - otherwise an image that matches its scan but not the hash recorded differs.
/// A scan without a record (and not cut short) is |unrecorded|. |folder|: the audit's (FindRecord).
void JudgeByManifest(const RecordedImages& recorded, ScanRecord& record,
                     const std::string& folder = {});

/// What an audit lists: its scans and folders as given, -r, its working folder.
struct AuditRoots {
  std::vector<std::string> paths;
  bool recursive = false;
  std::string folder;
};

/// Where the scan |scan| (a ResolvedPath) is the root |root| (likewise) or, |root| being a folder,
/// one of its files (with |recursive|, of its subfolders too): its path by the root as |given|.
std::optional<std::string> UnderRoot(const std::string& scan, const std::string& root,
                                     const std::string& given, bool recursive);

/// The records kScanGone of the scans of |recorded| under |roots| that are not among the audit's
/// scans |audited| (as it lists them) and that nothing is at, in the order of their paths.
std::vector<ScanRecord> ScansGone(const RecordedImages& recorded, const AuditRoots& roots,
                                  const std::vector<std::string>& audited);
