#pragma once
// The plan of a batch: from the scans that were listed, with what the system said of each scan and
// of its image path, to what will be done with each. A pure function, as make's out-of-date rule
// is: it looks nothing up, so a table of cases tests it without a disk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/scan_list.h"
#include "common/failure.h"
#include "platform/file.h"

/// What the listing found at one path.
struct FileFacts {
  platform::PathInfo info;  // the file there, symbolic links followed
  std::string nameKey;      // PathKey of the path: compared only where no file is there
  /// For an image path: its dimensions, where it holds a complete image (looked up for --update).
  std::optional<std::pair<std::int16_t, std::int16_t>> completeImage;
  /// For a preview path: it starts as a PNG does (looked up for --preview).
  bool pngSignature = false;
};

/// One scan as the listing found it, with the image path it leads to.
struct ListedScan {
  std::string scan;  // as shown to the user
  std::string image;
  FileFacts scanFacts;
  FileFacts imageFacts;
  std::string preview;  // with --preview: the PNG beside the image
  FileFacts previewFacts;
};

struct PlanOptions {
  int shardIndex = 1;  // --shard K/N
  int shardCount = 1;
  bool update = false;
  bool check = false;                              // nothing is written: --update decides nothing
  std::optional<platform::FileId> standardOutput;  // the files the standard streams write to
  std::optional<platform::FileId> standardError;
  bool verify = false;  // the images are compared, not written
};

enum class Step { kConvert, kUpToDate, kRefused };

/// What the batch does with one scan of its shard.
struct PlannedScan {
  std::string scan;
  std::string image;
  Step step = Step::kConvert;
  std::string refusal;                                              // for kRefused
  FailureCode refusalCode = FailureCode::kOther;                    // its kind
  std::optional<std::pair<std::int16_t, std::int16_t>> dimensions;  // of an image up to date
  std::optional<std::uint64_t> bytes;  // the scan's size, where it is a regular file
  std::uint64_t cost = 0;              // the memory its conversion may take at most
  std::size_t file = 0;  // equal for scans that are one file, which never run at the same time
  std::string preview;   // the PNG to make of the image (--preview), where one is due
};

/// The budget's cost of a scan that is not a regular file (a pipe): the largest a header allows.
inline constexpr std::uint64_t kLargestScan = 512 + (std::uint64_t{1} << 31);

/// Plans the batch over |listed| (in any order; the plan is the same for every order):
/// - the list is sorted by scan and image path, so that every machine of a sharded job sees one
///   list; a scan reached by several names (links, "./a" and "a", overlapping folders) that leads
///   to one image is planned once, under the first of its names;
/// - over the whole list, before the shard is taken, a scan is refused that is standard output or
///   standard error, or whose image is any scan of the list, or is also the image of another scan
///   (both are refused, each naming the other), files compared by identity where they exist and
///   by name where they don't;
/// - a scan whose preview is any scan or image of the list, or also the preview of another scan
///   (both are refused, as for images), or not a regular file, is refused too, in every mode;
/// - then the shard's scans only, with --update those whose image is complete and not older than
///   the scan up to date;
/// - with --preview, a PNG is due for every image converted, and with --update or --verify for
///   an image up to date or found right whose PNG is missing, does not start as a PNG does, or is
///   older than the image.
/// The scans of |earlier| (a watch's, run in its passes before) are in the list for the checks of
/// collisions, as if listed again, but are not planned: only those of |listed| are.
std::vector<PlannedScan> PlanBatch(std::vector<ListedScan> listed, const PlanOptions& options,
                                   std::vector<ListedScan> earlier = {});
