#include "batch/manifest_audit.h"

#include <nlohmann/json.hpp>

#include "batch/manifest.h"

namespace {

std::optional<std::uint64_t> Size(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string Text(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

RecordedImages ParseManifest(std::string_view text) {
  RecordedImages images;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // No exceptions: a line that does not parse is discarded.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    RecordedImage image{.scan = Text(record, "scan"),
                        .scanBytes = Size(record, "bytes"),
                        .scanSha256 = Text(record, "scanSha256"),
                        .imageBytes = Size(record, "imageBytes"),
                        .imageSha256 = Text(record, "imageSha256")};
    const std::string path = Text(record, "image");
    if (path.empty() || image.scan.empty() || image.scanSha256.empty() ||
        image.imageSha256.empty()) {
      continue;
    }
    images.insert_or_assign(path, std::move(image));
  }
  return images;
}

std::optional<Failure> ReadManifest(const std::string& path, RecordedImages& images) {
  std::string text;
  if (std::optional<Failure> failure = ReadManifestFile(path, text)) return failure;
  images = ParseManifest(text);
  return std::nullopt;
}

namespace {

// What the comparison with the scan as it is now found, in words.
std::string AgainstTheScan(const ScanRecord& record) {
  switch (record.outcome) {
    case Outcome::kMatches: return "it matches the image that the scan gives now";
    case Outcome::kMissing: return "it is missing";
    case Outcome::kDiffers: return "against the image that the scan gives now, it " + record.reason;
    default: return "the scan as it is now is refused: " + record.reason;
  }
}

}  // namespace

void JudgeByManifest(const RecordedImages& recorded, ScanRecord& record) {
  auto it = recorded.find(record.image);
  if (it == recorded.end() || it->second.scan != record.scan) return;
  const RecordedImage& was = it->second;
  const std::string scanNow = record.scanSha256 ? Sha256Text(*record.scanSha256) : std::string();
  const std::string imageNow = record.imageSha256 ? Sha256Text(*record.imageSha256) : std::string();
  const bool sizeChanged = record.bytes && was.scanBytes && *record.bytes != *was.scanBytes;
  const bool hashChanged = !scanNow.empty() && scanNow != was.scanSha256;
  if (sizeChanged || hashChanged) {
    std::string reason = "scan changed since its conversion: SHA-256 " + was.scanSha256 + ", now " +
                         (scanNow.empty() ? "unknown" : scanNow);
    if (sizeChanged) {
      reason += " (" + std::to_string(*was.scanBytes) + " bytes, now " +
                std::to_string(*record.bytes) + ")";
    }
    if (record.outcome != Outcome::kMissing) {
      reason += imageNow == was.imageSha256
                    ? "; its image is the one its conversion wrote"
                    : "; its image is not the one its conversion wrote (SHA-256 " +
                          was.imageSha256 + ", now " + (imageNow.empty() ? "unknown" : imageNow) +
                          ")";
    }
    reason += "; " + AgainstTheScan(record);
    record.outcome = Outcome::kScanChanged;
    record.reason = std::move(reason);
    return;
  }
  // An image that matches its scan is right only where it is also the one recorded.
  if (record.outcome == Outcome::kMatches && !imageNow.empty() && imageNow != was.imageSha256) {
    record.outcome = Outcome::kDiffers;
    record.reason = "differs from the image its conversion wrote: SHA-256 " + was.imageSha256 +
                    ", now " + imageNow;
  }
}
