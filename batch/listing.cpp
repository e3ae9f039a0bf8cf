#include "batch/listing.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "formats/img_file.h"
#include "formats/img_reading.h"
#include "formats/reader.h"
#include "platform/path_text.h"
#include "platform/png.h"
#include "platform/process.h"

namespace {

// Reads the list until it ends, or until |stop| is set: an interruption cuts a read that waits
// short, and the caller then tells a stop from a failure by |stop|.
bool ReadList(const std::string& path, const std::atomic<bool>& stop, std::string& text,
              std::string& why) {
  platform::OpenResult opened =
      path == "-" ? platform::OpenStandardInput() : OpenToRead(path.c_str());
  if (!opened.file.is_open()) {
    why = platform::DescribeError(opened.error);
    return false;
  }
  std::vector<char> buffer(65536);
  while (!stop.load()) {
    platform::Transfer read = platform::Read(opened.file, buffer.data(), buffer.size());
    text.append(buffer.data(), read.moved);
    if (read.error != 0) {
      why = platform::DescribeError(read.error);
      return false;
    }
    // Short only at the end: a terminal would wait for a second end of input.
    if (read.moved < buffer.size()) break;
  }
  return true;
}

// What the system says of |path|: |known| where the listing has asked it already.
FileFacts FactsAt(const std::string& path, PathKeys& keys,
                  const std::optional<platform::PathInfo>& known = std::nullopt) {
  FileFacts facts;
  facts.info = known ? *known : platform::InfoAt(path.c_str());
  // Only a file that does not exist is known by its name.
  if (facts.info.kind == platform::Kind::kMissing) facts.nameKey = keys.KeyOf(path);
  return facts;
}

// Whether the regular file at |path| starts with the signature of a PNG. Opened as a reader opens
// it, sharing everything.
bool StartsAsPng(const std::string& path) {
  platform::OpenResult opened = OpenToRead(path.c_str());
  if (!opened.file.is_open()) return false;
  std::uint8_t start[sizeof platform::kPngSignature] = {};
  platform::Transfer read = platform::Read(opened.file, start, sizeof start);
  return read.error == 0 && read.moved == sizeof start &&
         std::memcmp(start, platform::kPngSignature, sizeof start) == 0;
}

}  // namespace

Listing ListScans(const BatchOptions& options, const std::atomic<bool>& stop) {
  Listing listing;
  listing.standardOutput = platform::StandardStreamFile(platform::StandardStream::kOutput);
  listing.standardError = platform::StandardStreamFile(platform::StandardStream::kError);
  std::vector<std::string> inputs = options.inputs;
  std::vector<std::string> patterns = options.excludes;
  const std::size_t namesLists = options.filesFrom.size();
  std::vector<std::string> lists = options.filesFrom;
  lists.insert(lists.end(), options.excludeFrom.begin(), options.excludeFrom.end());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const std::string& list = lists[i];
    std::string text;
    std::string why;
    bool listed = false;
    {
      platform::WakeableThread wakeable;  // Windows: the interruption's handler cancels the read
      listed = ReadList(list, stop, text, why);
    }
    // Interrupted, the batch lists nothing (the last name of a list may be cut short), starts
    // nothing, and ends as after any interruption.
    if (stop.load()) return Listing{};
    if (!listed) {
      listing.problems.push_back({list, "can't read the list: " + why});
      listing.listUnreadable = true;
      return listing;
    }
    for (std::string& name : SplitNames(text, options.nulSeparated)) {
      (i < namesLists ? inputs : patterns).push_back(std::move(name));
    }
  }
  std::vector<ScanItem> found;
  for (const std::string& input : inputs) {
    std::size_t unsearched =
        AddScans(input, options.recursive, found, listing.problems, options.relative);
    if (unsearched > 0) {
      listing.notes.push_back({input, std::to_string(unsearched) +
                                          (unsearched == 1 ? " sub-folder" : " sub-folders") +
                                          " not searched; -r searches them"});
    }
  }
  PathKeys keys;
  for (ScanItem& item : found) {
    // Set aside before anything is asked of it: a known-bad scan may be one that hangs a read.
    if (!patterns.empty() && IsExcluded(patterns, item.scan)) {
      listing.excluded.emplace_back(item.scan, ImagePathFor(item, options.outputDir));
      continue;
    }
    listing.scans.push_back(ListScan(std::move(item), options, keys));
  }
  return listing;
}

ListedScan ListScan(ScanItem item, const BatchOptions& options, PathKeys& keys) {
  ListedScan scan;
  scan.image = ImagePathFor(item, options.outputDir);
  scan.scanFacts = FactsAt(item.scan, keys, item.info);
  scan.imageFacts = FactsAt(scan.image, keys);
  // The header of an image is read only where --update may keep it, and never of a file too short
  // to be complete: that may be one that another run (a shard of the same job) has just created
  // and not yet claimed for writing, which a reader's open would keep it from claiming.
  if (options.update && scan.imageFacts.info.kind == platform::Kind::kRegular &&
      scan.imageFacts.info.bytes > kImgHeaderSize &&
      scan.imageFacts.info.modified >= scan.scanFacts.info.modified) {
    scan.imageFacts.completeImage = ReadCompleteImgDimensions(scan.image.c_str());
  }
  if (options.preview) {
    scan.preview = PreviewPathFor(scan.image);
    scan.previewFacts = FactsAt(scan.preview, keys);
    // A FIFO at the path would hold the open until a writer came.
    if (scan.previewFacts.info.kind == platform::Kind::kRegular) {
      scan.previewFacts.pngSignature = StartsAsPng(scan.preview);
    }
  }
  scan.scan = std::move(item.scan);
  return scan;
}

void SilenceStreamsThatAreScans(const Listing& listing) {
  for (const ListedScan& scan : listing.scans) {
    if (scan.scanFacts.info.kind == platform::Kind::kMissing) continue;
    if (scan.scanFacts.info.id == listing.standardOutput) {
      platform::SilenceStandardStream(platform::StandardStream::kOutput);
    }
    if (scan.scanFacts.info.id == listing.standardError) {
      platform::SilenceStandardStream(platform::StandardStream::kError);
    }
  }
}

namespace {

// Whether the file that |facts| found is |document|'s: by identity where it exists, by name where
// neither does.
bool SameAs(const FileFacts& document, const FileFacts& facts) {
  if (document.info.kind == platform::Kind::kMissing) {
    return facts.info.kind == platform::Kind::kMissing && facts.nameKey == document.nameKey;
  }
  return facts.info.kind != platform::Kind::kMissing && facts.info.id == document.info.id;
}

}  // namespace

std::string ReportOverwrites(const Listing& listing, const std::string& report) {
  PathKeys keys;
  FileFacts page = FactsAt(report, keys);
  // A FIFO would hold the write until a reader came.
  if (page.info.kind == platform::Kind::kStream) return "a file that is not a regular one";
  auto same = [&page](const FileFacts& facts) { return SameAs(page, facts); };
  for (const ListedScan& scan : listing.scans) {
    if (same(scan.scanFacts)) return "the scan " + scan.scan;
    if (same(scan.imageFacts)) return "the image " + scan.image;
    if (!scan.preview.empty() && same(scan.previewFacts)) return "the preview " + scan.preview;
  }
  // Nor a folder that an image goes into: one that the run is to make would be made a file first.
  std::set<std::string> folders;
  for (const ListedScan& scan : listing.scans) {
    for (std::filesystem::path folder = platform::PathOf(scan.image).parent_path();
         folder.has_relative_path(); folder = folder.parent_path()) {
      const std::string text = platform::TextOf(folder);
      if (!folders.insert(text).second) break;  // its own folders were looked at with it
      if (same(FactsAt(text, keys))) return "the folder of the image " + scan.image;
    }
  }
  return "";
}

bool SameFile(const std::string& one, const std::string& other) {
  PathKeys keys;
  return SameAs(FactsAt(one, keys), FactsAt(other, keys));
}
