/*
 * Opens an image, reads it in sequence and detects changes made meanwhile. OpenImgToRead fills an
 * ImgReader with the handle and the file's state, the reads advance through that handle, and
 * CheckImgUnchanged compares the state again, so it belongs after the last read.
 * ReadCompleteImgDimensions stands apart, with a handle of its own that closes on return.
 */
#include "formats/img_reading.h"

#include "formats/reader.h"
#include "formats/system_failure.h"

namespace {

constexpr const char* kChanged = "the image file changed while it was read";

Failure NotRegular(const char* path) {
  return {
      .path = path, .what = "the image is not a regular file", .code = FailureCode::kNotRegular};
}

}  // namespace

std::optional<Failure> OpenImgToRead(const char* path, ImgReader& image) {
  // Only the pointer is kept, so the string must outlive the reader and the failures that name it.
  image.path = path;
  platform::PathInfo at = platform::InfoAt(path);
  // A missing file passes here so that the open below reports the system's own error.
  if (at.kind != platform::Kind::kRegular && at.kind != platform::Kind::kMissing) {
    return NotRegular(path);
  }
  platform::OpenResult opened = OpenToRead(path);
  if (!opened.file.is_open()) {
    return SystemFailure(path, "can't open the image file", opened.error);
  }
  image.file = std::move(opened.file);
  image.opened = platform::InfoOf(image.file);
  if (image.opened.error != 0) {
    return SystemFailure(path, "can't read the image file", image.opened.error);
  }
  // The path may have come to name something else between the first look and the open, so the
  // opened file itself is asked again.
  if (!image.opened.regular) return NotRegular(path);
  return std::nullopt;
}

std::optional<Failure> ReadImgBytes(ImgReader& image, void* buffer, std::size_t size,
                                    std::size_t& got) {
  platform::Transfer read = platform::Read(image.file, buffer, size);
  got = read.moved;
  // Hashes just the bytes that arrived, and before the error check, so a read that fails midway
  // still counts what it delivered.
  if (image.hash) image.hash->Update(buffer, got);
  if (read.error != 0) return SystemFailure(image.path, "can't read the image file", read.error);
  return std::nullopt;
}

std::optional<Failure> ReadImgBytesWhole(ImgReader& image, void* buffer, std::size_t size) {
  std::size_t got = 0;
  if (auto failure = ReadImgBytes(image, buffer, size, got)) return failure;
  if (got != size) {
    return Failure{.path = image.path, .what = kChanged, .code = FailureCode::kChangedWhileRead};
  }
  return std::nullopt;
}

std::optional<Failure> CheckImgUnchanged(ImgReader& image) {
  return CheckUnchanged(image.file, image.opened, image.path, "can't read the image file",
                        kChanged);
}

std::optional<std::pair<std::int16_t, std::int16_t>> ReadCompleteImgDimensions(const char* path) {
  // A FIFO at the path would hold the open until a writer came.
  if (platform::InfoAt(path).kind != platform::Kind::kRegular) return std::nullopt;
  platform::OpenResult opened = OpenToRead(path);
  if (!opened.file.is_open()) return std::nullopt;
  platform::FileInfo info = platform::InfoOf(opened.file);
  ImgHeaderBytes header{};  // only its first kImgDimensionsEnd bytes are read and count
  platform::Transfer read = platform::Read(opened.file, header.data(), kImgDimensionsEnd);
  // A file shorter than the 10 bytes asked for ends here, before its header is decoded.
  if (info.error != 0 || !info.regular || read.error != 0 || read.moved != kImgDimensionsEnd) {
    return std::nullopt;
  }
  // The bytes not read decode as 0, which does no harm because the check uses just the version,
  // the dimensions and the file's size.
  return CompleteImgDimensions(DecodeImgHeader(header), info.bytes);
}
