#pragma once
// --verify --manifest: what a manifest recorded of each image, read back, and the verdict of
// --verify on a scan and its image weighed against it. The scans are the one thing a lab can't
// make again: a scan whose bytes changed since its conversion is said, with both hashes, and an
// image is right only where it is the image that its conversion wrote as well as the one its scan
// gives now.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "batch/report.h"
#include "common/failure.h"

/// What a manifest recorded of one image and its scan; hashes in hexadecimal.
struct RecordedImage {
  std::string scan;
  std::optional<std::uint64_t> scanBytes;
  std::string scanSha256;
  std::optional<std::uint64_t> imageBytes;
  std::string imageSha256;
};

/// The last record of each image path in a manifest.
using RecordedImages = std::map<std::string, RecordedImage>;

/// The records of the JSON Lines |text|. A line that is not a JSON object with a scan, an image
/// and their hashes (the header record, a line cut by a crash) gives nothing.
RecordedImages ParseManifest(std::string_view text);

/// Reads the manifest at |path| into |images|; a failure names the path and the system's reason.
std::optional<Failure> ReadManifest(const std::string& path, RecordedImages& images);

/// Weighs the --verify |record| of a scan (its outcome as the comparison found it, its hashes as
/// read) against what |recorded| says of its image, where it says anything:
/// - a scan whose size or SHA-256 is not the one recorded is kScanChanged, its reason naming both
///   hashes, then whether its image is the one its conversion wrote (the hash recorded) and what
///   the comparison with the scan as it is now found;
/// - otherwise an image that matches its scan but not the hash recorded differs.
void JudgeByManifest(const RecordedImages& recorded, ScanRecord& record);
