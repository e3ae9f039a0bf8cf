#include "converter/pictures.h"

#include <string>

#include "formats/img_file.h"
#include "platform/png.h"

namespace {

platform::EncodedPng Encode(const Preview& picture) {
  return platform::EncodeGrayPng(picture.size().width, picture.size().height, picture.pixels());
}

}  // namespace

Pictures::Pictures(const ImageOptions& options, std::int16_t dim1, std::int16_t dim2)
    : previewPath_(options.previewPath) {
  if (options.previewPath) preview_.emplace(dim1, dim2, options.previewSize);
  if (options.thumbnailSize > 0) thumbnail_.emplace(dim1, dim2, options.thumbnailSize);
}

void Pictures::Add(std::span<const std::uint16_t> piece) {
  if (preview_) preview_->Add(piece);
  if (thumbnail_) thumbnail_->Add(piece);
}

std::optional<Failure> Pictures::Finish(bool writePreview, std::optional<std::int64_t> modified,
                                        std::vector<std::uint8_t>& thumbnail) {
  if (thumbnail_) thumbnail = Encode(*thumbnail_).bytes;
  if (!preview_ || !writePreview) return std::nullopt;
  std::string path = previewPath_;
  platform::EncodedPng png = Encode(*preview_);
  std::optional<Failure> failure;
  if (png.bytes.empty()) {
    failure = Failure{path, png.error};
  } else {
    // A preview lost in a power loss is made again; only a wrong one would do harm.
    failure = WriteWholeFile(path.c_str(), png.bytes, sizeof platform::kPngSignature, modified,
                             /*mayBeLost=*/true);
  }
  if (failure) failure->what = "preview " + path + ": " + failure->what;
  return failure;
}
