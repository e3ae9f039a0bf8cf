#include "converter/pictures.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "formats/img_file.h"
#include "platform/png.h"

namespace {

constexpr std::uint64_t kLongestSide = 32767;  // of a raster: a header's dimension

// The most that a PNG of |pixels| pixels in |rows| rows may take: zlib's bound of a deflate that
// stores what it can't compress (the rows with their filter bytes, an eighth and a 64th more),
// the chunks' own bytes, and the signature, the header and the end.
std::uint64_t PngBound(std::uint64_t pixels, std::uint64_t rows) {
  const std::uint64_t filtered = pixels + rows;
  const std::uint64_t deflated = filtered + (filtered + 7) / 8 + (filtered + 63) / 64 + 11;
  return deflated + deflated / 512 + 1024;
}

// What one picture of |pixels| pixels in |rows| rows, over |columns| source columns, holds.
std::uint64_t PictureMemory(std::uint64_t pixels, std::uint64_t rows, std::uint64_t columns) {
  const std::uint64_t sums = 4 * columns + 4 * (columns + 1);  // never wider than its source
  return pixels + sums + 2 * PngBound(pixels, rows);
}

// Each picture that |options| ask for, by its longest side (0: every sample).
std::vector<std::uint32_t> PictureLimits(const ImageOptions& options) {
  std::vector<std::uint32_t> limits;
  if (options.previewPath) limits.push_back(options.previewSize);
  if (options.thumbnailSize > 0) limits.push_back(options.thumbnailSize);
  return limits;
}

constexpr std::size_t kSignature = sizeof platform::kPngSignature;  // what makes a PNG valid

platform::EncodedPng Encode(const Preview& picture) {
  return platform::EncodeGrayPng(picture.size().width, picture.size().height, picture.pixels());
}

// |failure| of the PNG at |path|, as the scan's: "preview <path>: ...".
Failure PngFailure(const char* path, Failure failure) {
  failure.what = std::string("preview ") + path + ": " + failure.what;
  return failure;
}

// A PNG that its encoder refused.
Failure EncodingFailure(const char* path, const std::string& error) {
  return PngFailure(path, Failure{.path = path, .what = error, .code = FailureCode::kPreview});
}

}  // namespace

std::uint64_t PicturesMemory(const ImageOptions& options, std::int16_t dim1, std::int16_t dim2) {
  const auto rows = static_cast<std::uint32_t>(std::abs(dim1));
  const auto columns = static_cast<std::uint32_t>(std::abs(dim2));
  std::uint64_t bytes = 0;
  for (std::uint32_t limit : PictureLimits(options)) {
    const PreviewSize size = PreviewSizeFor(rows, columns, limit);
    bytes += PictureMemory(std::uint64_t{size.width} * size.height, size.height, columns);
  }
  return bytes;
}

std::uint64_t PicturesMemoryBound(const ImageOptions& options, std::uint64_t samples) {
  std::uint64_t bytes = 0;
  for (std::uint32_t limit : PictureLimits(options)) {
    const std::uint64_t side =
        limit == 0 ? kLongestSide : std::min<std::uint64_t>(limit, kLongestSide);
    bytes += PictureMemory(std::min(samples, side * side), side, kLongestSide);
  }
  return bytes;
}

std::string PicturesNamed(const ImageOptions& options) {
  if (options.previewPath && options.thumbnailSize > 0) return "the preview and the thumbnail";
  if (options.previewPath) return "the preview";
  return options.thumbnailSize > 0 ? "the thumbnail" : "";
}

Pictures::Pictures(const ImageOptions& options, std::int16_t dim1, std::int16_t dim2)
    : previewPath_(options.previewPath) {
  if (options.previewPath) preview_.emplace(dim1, dim2, options.previewSize);
  if (options.thumbnailSize > 0) thumbnail_.emplace(dim1, dim2, options.thumbnailSize);
  thumbnailFromPreview_ = preview_ && thumbnail_ && preview_->CanFeed(*thumbnail_);
}

void Pictures::Add(std::span<const std::uint16_t> piece) {
  if (thumbnailFromPreview_) return preview_->Add(piece, &*thumbnail_);
  if (preview_) preview_->Add(piece);
  if (thumbnail_) thumbnail_->Add(piece);
}

std::optional<Failure> Pictures::Finish(bool writePreview, std::optional<std::int64_t> modified,
                                        std::vector<std::uint8_t>& thumbnail) {
  if (thumbnail_) thumbnail = Encode(*thumbnail_).bytes;
  if (!preview_ || !writePreview) return std::nullopt;
  platform::EncodedPng png = Encode(*preview_);
  if (png.bytes.empty()) return EncodingFailure(previewPath_, png.error);
  // A preview lost in a power loss is made again; only a wrong one would do harm.
  std::optional<Failure> failure = WriteWholeFile(previewPath_, png.bytes, kSignature, modified,
                                                  /*mayBeLost=*/true);
  return failure ? PngFailure(previewPath_, std::move(*failure)) : failure;
}

std::optional<Failure> Pictures::Begin(std::optional<std::int64_t> modified,
                                       std::vector<std::uint8_t>& thumbnail, const FlushCall& flush,
                                       std::optional<ImgFile>& png) {
  if (thumbnail_) thumbnail = Encode(*thumbnail_).bytes;
  if (!preview_) return std::nullopt;
  platform::EncodedPng encoded = Encode(*preview_);
  if (encoded.bytes.empty()) return EncodingFailure(previewPath_, encoded.error);
  const std::span<const std::uint8_t> bytes(encoded.bytes);
  ImgFile file = ImgAt(previewPath_);
  file.modified = modified;
  file.mayBeLost = true;
  if (auto failure = OpenImgFile(file)) return PngFailure(previewPath_, std::move(*failure));
  std::optional<Failure> failure = BeginImgFile(file, bytes.first(kSignature), flush);
  if (!failure) failure = WriteImgPiece(file, bytes.subspan(kSignature), file.stream);
  if (!failure && file.stream) failure = FinishImgFile(file, bytes.first(kSignature));
  if (!failure && !file.stream) failure = EndImgSamples(file);
  if (failure) return PngFailure(previewPath_, AbandonImgFile(file, std::move(*failure)));
  if (!file.stream) png = std::move(file);
  return std::nullopt;
}

std::optional<Failure> FinishPng(ImgFile& png, bool imageFailed, bool bodyFlushed) {
  if (imageFailed) {
    AbandonImgFile(png, Failure{});  // the image's failure says what went wrong
    return std::nullopt;
  }
  std::optional<Failure> failure;
  if (!bodyFlushed) failure = FlushImgFile(png);
  if (!failure) failure = WriteImgHeader(png, platform::kPngSignature);
  if (!failure) failure = CloseImgFile(png);
  if (failure) return PngFailure(png.path, AbandonImgFile(png, std::move(*failure)));
  return std::nullopt;
}
