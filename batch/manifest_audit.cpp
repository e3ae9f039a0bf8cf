/*
 * Parses a manifest into a map from image path to the scan, sizes and hashes recorded for it, then
 * holds an audit's results against that map. ReadManifest fills the map, JudgeByManifest revises
 * the outcome of one scan that was just compared with its image, and ScansGone afterwards looks
 * for recorded scans that the audit did not list. Paths are matched as text, so both sides go
 * through ResolvedPath first, with the run's folder where the manifest names one.
 */
#include "batch/manifest_audit.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>

#include "batch/manifest.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace {

// A missing, negative or non-integer value gives none, so a size that is not known is never
// compared as if it were 0.
std::optional<std::uint64_t> Size(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// A missing key and a value that is not a string both give "", which ParseManifest takes as a
// field that is not there.
std::string Text(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Empty when the system can't tell; ResolvedPath then leaves relative paths relative.
std::string WorkingFolder() {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  return error ? std::string() : platform::TextOf(here);
}

// Works on the text alone: the disk is not asked and symbolic links are not followed. In the
// folder "/w", "a/../b/" becomes "/w/b".
std::string ResolvedPath(std::string_view path, std::string_view folder) {
  std::filesystem::path resolved = platform::PathOf(path);
  if (!folder.empty() && resolved.is_relative()) resolved = platform::PathOf(folder) / resolved;
  resolved = resolved.lexically_normal();
  // A trailing slash leaves an empty file name, so "scans/" is cut to "scans" to equal the same
  // folder written without it; "/" has no relative part and stays whole.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  // The working folder itself, relative: the prefix of every relative path, as an empty one is.
  if (resolved == ".") return {};
  return platform::TextOf(resolved);
}

const RecordedImage* FindRecord(const RecordedImages& recorded, const ScanRecord& record,
                                const std::string& folder) {
  // The records of a run that named its folder by their absolute paths, an older run's as written.
  for (const std::string& in : {folder, std::string()}) {
    auto it = recorded.find(ResolvedPath(record.image, in));
    // The scan must agree too: an image path recorded for another scan is no record of this one.
    if (it != recorded.end() && it->second.scan == ResolvedPath(record.scan, in)) {
      return &it->second;
    }
  }
  return nullptr;
}

RecordedImages ParseManifest(std::string_view text) {
  RecordedImages images;
  std::string folder;  // of the run that the records belong to
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // No exceptions: a line that does not parse is discarded.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) continue;
    if (auto run = record.find("run"); run != record.end() && run->is_object()) {
      // Holds for the records that follow, up to the next header; a header without a folder sets
      // it back to empty.
      folder = Text(*run, "folder");
      continue;
    }
    RecordedImage image{.scan = Text(record, "scan"),
                        .scanBytes = Size(record, "bytes"),
                        .scanSha256 = Text(record, "scanSha256"),
                        .imageBytes = Size(record, "imageBytes"),
                        .imageSha256 = Text(record, "imageSha256")};
    const std::string path = Text(record, "image");
    // The paths and hashes are required, while the sizes may be absent.
    if (path.empty() || image.scan.empty() || image.scanSha256.empty() ||
        image.imageSha256.empty()) {
      continue;
    }
    image.scan = ResolvedPath(image.scan, folder);
    image.resolved = !folder.empty();
    // A later record of the same image replaces the earlier one, so the last in the file counts.
    images.insert_or_assign(ResolvedPath(path, folder), std::move(image));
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

// Expects the outcome of the comparison already in the record and overrides it only where the
// manifest says more. The order matters: a scan that is gone has nothing to compare, and a changed
// scan explains a differing image, so both are settled before the image's hash is looked at.
void JudgeByManifest(const RecordedImages& recorded, ScanRecord& record,
                     const std::string& folder) {
  const RecordedImage* found = FindRecord(recorded, record, folder);
  if (!found) {
    record.unrecorded = record.outcome != Outcome::kInterrupted;
    return;
  }
  const RecordedImage& was = *found;
  if (IsFailure(record.outcome) && record.code == FailureCode::kNotFound) {
    record.outcome = Outcome::kScanGone;
    record.reason.clear();
    return;
  }
  const std::string scanNow = record.scanSha256 ? Sha256Text(*record.scanSha256) : std::string();
  const std::string imageNow = record.imageSha256 ? Sha256Text(*record.imageSha256) : std::string();
  // Sizes count only where both are known, so a scan that was not hashed can still be seen to have
  // changed: 100 bytes recorded and 120 now is enough, with the hash given as "unknown".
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
    // Must come before the outcome and reason are replaced below, since the words are made from
    // the old ones.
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

// Compares whole path components, so "/w/a" is no root of "/w/ab/x.spm". With the root "/w/scans"
// given as "scans", "/w/scans/d/x.spm" is shown as "scans/d/x.spm" if recursive, and is none
// otherwise.
std::optional<std::string> UnderRoot(const std::string& scan, const std::string& root,
                                     const std::string& given, bool recursive) {
  const std::filesystem::path path = platform::PathOf(scan);
  const std::filesystem::path top = platform::PathOf(root);
  auto [at, in] = std::mismatch(path.begin(), path.end(), top.begin(), top.end());
  if (in != top.end()) return std::nullopt;
  // The root is the scan itself, named directly.
  if (at == path.end()) return given;
  if (!recursive && std::next(at) != path.end()) return std::nullopt;
  return platform::TextOf(platform::PathOf(given) / path.lexically_relative(top));
}

std::vector<ScanRecord> ScansGone(const RecordedImages& recorded, const AuditRoots& roots,
                                  const std::vector<std::string>& audited) {
  // Both forms are kept because a record may hold its scan as an absolute path or as it was
  // written.
  std::set<std::string> seen;
  for (const std::string& scan : audited) {
    seen.insert(ResolvedPath(scan, roots.folder));
    seen.insert(ResolvedPath(scan, std::string()));
  }
  // Each root in the audit's folder, for the records of runs that named theirs, and as written.
  std::vector<std::pair<std::string, std::string>> tops;
  for (const std::string& given : roots.paths) {
    tops.emplace_back(ResolvedPath(given, roots.folder), ResolvedPath(given, std::string()));
  }
  std::map<std::string, ScanRecord> gone;  // by the scan's path
  for (const auto& [image, was] : recorded) {
    // A name that JSON could not hold (U+FFFD in place of its bytes) names no file to look at.
    if (seen.count(was.scan) > 0 || was.scan.find("\xEF\xBF\xBD") != std::string::npos) continue;
    for (std::size_t i = 0; i < roots.paths.size(); ++i) {
      const std::string& root = was.resolved ? tops[i].first : tops[i].second;
      std::optional<std::string> shown = UnderRoot(was.scan, root, roots.paths[i], roots.recursive);
      if (!shown) continue;
      // Only what is plainly not there: a path that can't be reached is not known to be gone.
      const platform::PathInfo info = platform::InfoAt(was.scan.c_str());
      if (info.kind == platform::Kind::kMissing && info.error == 0) {
        // Keyed by the path shown, so a scan recorded with several images is reported once, with
        // the image met last, and the result comes out sorted by path.
        ScanRecord& record = gone[*shown];
        record.scan = *shown;
        record.image = image;
        record.outcome = Outcome::kScanGone;
        record.bytes = was.scanBytes;
      }
      // The first root that holds the scan settles it, whether or not the scan is still there.
      break;
    }
  }
  std::vector<ScanRecord> records;
  for (auto& [scan, record] : gone) records.push_back(std::move(record));
  return records;
}
