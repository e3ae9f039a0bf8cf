#include "batch/plan.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <tuple>

namespace {

// A file by its identity where it exists, by its name otherwise.
struct FileKey {
  bool exists = false;
  platform::FileId id;
  std::string name;
  friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

FileKey KeyOf(const FileFacts& facts) {
  if (facts.info.kind == platform::Kind::kMissing)
    return {.exists = false, .id = {}, .name = facts.nameKey};
  return {.exists = true, .id = facts.info.id, .name = {}};
}

// The first two scans of an image or a preview: a second is a collision.
using FirstTwo = std::pair<std::size_t, std::optional<std::size_t>>;

void AddTo(std::map<FileKey, FirstTwo>& scans, const FileKey& key, std::size_t scan) {
  auto [it, first] = scans.emplace(key, FirstTwo{scan, std::nullopt});
  if (!first && !it->second.second) it->second.second = scan;
}

bool UpToDate(const ListedScan& listed) {
  const platform::PathInfo& scan = listed.scanFacts.info;
  const platform::PathInfo& image = listed.imageFacts.info;
  return scan.kind == platform::Kind::kRegular && image.kind == platform::Kind::kRegular &&
         listed.imageFacts.completeImage && image.modified >= scan.modified;
}

// The PNG beside an image is as new as the image: it carries the image's time when it is made.
bool PreviewCurrent(const ListedScan& listed) {
  const platform::PathInfo& preview = listed.previewFacts.info;
  return preview.kind == platform::Kind::kRegular && listed.previewFacts.pngSignature &&
         preview.modified >= listed.imageFacts.info.modified;
}

}  // namespace

std::vector<PlannedScan> PlanBatch(std::vector<ListedScan> listed, const PlanOptions& options,
                                   std::vector<ListedScan> earlier) {
  const std::size_t own = listed.size();
  std::move(earlier.begin(), earlier.end(), std::back_inserter(listed));
  std::vector<std::size_t> order(listed.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&listed](std::size_t a, std::size_t b) {
    return std::tie(listed[a].scan, listed[a].image) < std::tie(listed[b].scan, listed[b].image);
  });
  std::vector<FileKey> scanKeys;
  std::vector<FileKey> imageKeys;
  std::vector<bool> inListed;  // not of |earlier|: planned
  {
    std::vector<ListedScan> unique;
    std::map<std::pair<FileKey, FileKey>, bool> seen;
    for (std::size_t at : order) {
      ListedScan& scan = listed[at];
      FileKey scanKey = KeyOf(scan.scanFacts);
      FileKey imageKey = KeyOf(scan.imageFacts);
      if (!seen.emplace(std::pair{scanKey, imageKey}, true).second) continue;
      scanKeys.push_back(std::move(scanKey));
      imageKeys.push_back(std::move(imageKey));
      inListed.push_back(at < own);
      unique.push_back(std::move(scan));
    }
    listed = std::move(unique);
  }

  // The first scan of each file, and the first two scans of each image and of each preview.
  std::map<FileKey, std::size_t> firstOfFile;
  std::map<FileKey, FirstTwo> withImage;
  std::map<FileKey, FirstTwo> withPreview;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    firstOfFile.emplace(scanKeys[i], i);
    AddTo(withImage, imageKeys[i], i);
    AddTo(withPreview, KeyOf(listed[i].previewFacts), i);  // for a scan with a preview alone
  }
  std::map<FileKey, std::size_t> fileNumbers;
  for (const auto& [key, index] : firstOfFile) fileNumbers.emplace(key, fileNumbers.size());

  // Why the preview of the |i|-th scan refuses it: it is another file of the batch (a scan, an
  // image, another scan's preview), or a stream; empty if it doesn't.
  auto previewRefusal = [&](std::size_t i) -> std::string {
    const ListedScan& scan = listed[i];
    if (scan.preview.empty()) return "";
    const FileKey key = KeyOf(scan.previewFacts);
    const std::string its = "its preview " + scan.preview;
    if (auto other = firstOfFile.find(key); other != firstOfFile.end()) {
      return its + " is the scan " + listed[other->second].scan;
    }
    if (auto image = withImage.find(key); image != withImage.end()) {
      return its + " is the image " + listed[image->second.first].image;
    }
    if (const auto& [first, second] = withPreview.at(key); second) {
      return its + " is also the preview of " + listed[first == i ? *second : first].scan;
    }
    // A FIFO would hold the write until a reader came; a device is nobody's preview.
    if (scan.previewFacts.info.kind == platform::Kind::kStream)
      return its + " is not a regular file";
    return "";
  };

  std::vector<PlannedScan> plan;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!InShard(i, options.shardIndex, options.shardCount) || !inListed[i]) continue;
    const ListedScan& scan = listed[i];
    PlannedScan planned;
    planned.scan = scan.scan;
    planned.image = scan.image;
    planned.file = fileNumbers.at(scanKeys[i]);
    const auto& [first, second] = withImage.at(imageKeys[i]);
    bool exists = scan.scanFacts.info.kind != platform::Kind::kMissing;
    const platform::PathInfo& info = scan.scanFacts.info;
    if (info.kind == platform::Kind::kRegular) planned.bytes = info.bytes;
    // Every refusal but the standard streams' is of a file that another path of the batch names.
    planned.refusalCode = FailureCode::kCollision;
    if (exists && scan.scanFacts.info.id == options.standardError) {
      planned.step = Step::kRefused;
      planned.refusal = "standard error is the scan file";
      planned.refusalCode = FailureCode::kStandardStream;
    } else if (exists && scan.scanFacts.info.id == options.standardOutput) {
      planned.step = Step::kRefused;
      planned.refusal = "standard output is the scan file";
      planned.refusalCode = FailureCode::kStandardStream;
    } else if (auto other = firstOfFile.find(imageKeys[i]); other != firstOfFile.end()) {
      planned.step = Step::kRefused;
      planned.refusal = "its image " + scan.image + " is the scan " + listed[other->second].scan;
    } else if (second) {
      planned.step = Step::kRefused;
      planned.refusal = "its image " + scan.image + " is also the image of " +
                        listed[first == i ? *second : first].scan;
    } else if (std::string why = previewRefusal(i); !why.empty()) {
      planned.step = Step::kRefused;
      planned.refusal = std::move(why);
      if (scan.previewFacts.info.kind == platform::Kind::kStream) {
        planned.refusalCode = FailureCode::kNotRegular;
      }
    } else if (options.update && !options.check && UpToDate(scan)) {
      planned.step = Step::kUpToDate;
      planned.dimensions = scan.imageFacts.completeImage;
      if (!PreviewCurrent(scan)) planned.preview = scan.preview;
    } else {
      planned.preview = options.verify && PreviewCurrent(scan) ? "" : scan.preview;
      planned.cost = planned.bytes                           ? *planned.bytes
                     : info.kind == platform::Kind::kMissing ? 0
                                                             : kLargestScan;
    }
    plan.push_back(std::move(planned));
  }
  return plan;
}
