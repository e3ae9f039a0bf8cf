#include "formats/img_file.h"

#include <algorithm>
#include <bit>
#include <string>

#include "common/le_bytes.h"
#include "common/report.h"
#include "common/sample_block.h"
#include "common/truncate.h"
#include "common/vector_clones.h"
#include "platform/file.h"

namespace {

constexpr std::uint32_t kVersionBits = 0x40466666;            // 3.1f
constexpr std::uint64_t kOneIn4095Bits = 0x3F30010010010010;  // the double nearest to 1/4095

std::int16_t ScaleFactor(std::int16_t scaleCode) {
  switch (scaleCode) {
    case 1: return 5;
    case 2: return 25;
    case 3: return 125;
    default: return 1;
  }
}

// The greatest value does not depend on the order of the visit, so row order serves, and a loop
// that the compiler vectorises.
QUELBEX_VECTOR_CLONES
std::uint16_t Greatest(const std::uint16_t* samples, std::size_t count) {
  std::uint16_t greatest = 0;
  for (std::size_t i = 0; i < count; ++i) greatest = samples[i] > greatest ? samples[i] : greatest;
  return greatest;
}

}  // namespace

std::uint16_t GreatestSample(std::span<const std::uint16_t> samples, std::int32_t dim1,
                             std::int32_t dim2) {
  if (samples.empty()) return 0;
  if (dim1 <= 0 || dim2 <= 0) return samples[0];
  return Greatest(samples.data(), samples.size());
}

std::int32_t ValueTop(std::uint16_t greatest, std::int32_t valueExtent) {
  std::uint32_t product = greatest * static_cast<std::uint32_t>(valueExtent);  // wraps, as meant
  double oneIn4095 = std::bit_cast<double>(kOneIn4095Bits);
  return Low32(TruncateToInteger(static_cast<double>(product) * oneIn4095));
}

std::array<std::uint8_t, kImgHeaderSize> LayOutImgHeader(std::int32_t dim1, std::int32_t dim2,
                                                         const ImageInfo& info,
                                                         std::int32_t valueTop) {
  std::array<std::uint8_t, kImgHeaderSize> header{};  // every byte not named below is 0
  StoreU32(header, 0, kVersionBits);
  StoreI16(header, 4, 256);
  StoreI16(header, 6, static_cast<std::int16_t>(dim1));
  StoreI16(header, 8, static_cast<std::int16_t>(dim2));
  StoreI32(header, 10, info.extent1);
  StoreI32(header, 14, info.extent2);
  StoreI32(header, 18, info.valueExtent);
  StoreI32(header, 22, info.extent1);
  StoreI32(header, 26, info.extent2);
  StoreI32(header, 30, valueTop);
  StoreI16(header, 34, static_cast<std::int16_t>(info.mode & 3));
  StoreI16(header, 36, 4);
  StoreI16(header, 38, info.param);
  StoreI16(header, 40, ScaleFactor(info.scaleCode));
  StoreI16(header, 52, 1);
  StoreI16(header, 54, 32076);
  return header;
}

namespace {

// Writes the image into the open |file|. Returns what failed, with |error| set, or null.
//
// The samples go first, piece by piece: each is prepared, scanned for the greatest sample and
// written while it is in the cache, and the disk can start on it at once. The header, whose
// valueTop needs the greatest, follows at byte 0. The file holds the same bytes either way.
const char* WriteImage(platform::File& file, std::span<std::uint16_t> samples, std::int32_t dim1,
                       std::int32_t dim2, const ImageInfo& info, const PreparePiece& prepare,
                       platform::ErrorCode& error) {
  if ((error = platform::SeekTo(file, kImgHeaderSize)) != 0) return "can't position the image file";
  const bool scanned = dim1 > 0 && dim2 > 0;
  std::uint16_t greatest = 0;
  for (std::size_t at = 0; at < samples.size(); at += kPieceWords) {
    std::span<std::uint16_t> piece =
        samples.subspan(at, std::min(kPieceWords, samples.size() - at));
    if (prepare) prepare(piece);
    // The greatest of the pieces is the greatest of the raster; unscanned, the first sample.
    std::uint16_t pieceGreatest = GreatestSample(piece, dim1, dim2);
    if (at == 0 || (scanned && pieceGreatest > greatest)) greatest = pieceGreatest;
    if ((error = platform::Write(file, piece.data(), piece.size_bytes()).error) != 0) {
      return "can't write the image file";
    }
  }
  if ((error = platform::SetEndOfFile(file)) != 0) return "can't cut the image file to its length";

  auto header = LayOutImgHeader(dim1, dim2, info, ValueTop(greatest, info.valueExtent));
  if ((error = platform::SeekTo(file, 0)) != 0) return "can't position the image file";
  if ((error = platform::Write(file, header.data(), header.size()).error) != 0) {
    return "can't write the image file";
  }
  if ((error = platform::Flush(file)) != 0) return "can't flush the image file";
  return nullptr;
}

}  // namespace

bool WriteImgFile(const char* path, std::span<std::uint16_t> samples, std::int32_t dim1,
                  std::int32_t dim2, const ImageInfo& info, const PreparePiece& prepare) {
  // Opened without truncation, so that a file that can't be shared (the scan file itself, given
  // twice) is refused before a byte of it changes.
  platform::OpenResult opened = platform::OpenFile(
      path, platform::Access::kWrite, platform::Share::kWrite, platform::Disposition::kOpenAlways);
  if (!opened.file.is_open()) {
    ReportError(path, "can't create file: " + platform::DescribeError(opened.error));
    platform::ShowErrorBox("Can't create file.", "Error");
    return false;
  }

  platform::ErrorCode error = 0;
  const char* failed = WriteImage(opened.file, samples, dim1, dim2, info, prepare, error);
  platform::ErrorCode closeError = platform::Close(opened.file);
  if (!failed && closeError != 0) {
    failed = "can't close the image file";
    error = closeError;
  }
  if (!failed) return true;

  std::string what = std::string(failed) + ": " + platform::DescribeError(error);
  if (opened.created && platform::RemoveFile(path) == 0) {
    what += "; the incomplete image was removed";
  } else {
    what += "; the image file is incomplete";
  }
  ReportError(path, what);
  return false;
}
