#include "formats/scan_file.h"

#include <algorithm>
#include <array>

#include "common/le_bytes.h"
#include "common/report.h"

namespace {

constexpr std::size_t kDim1At = 2;
constexpr std::size_t kDim2At = 6;
constexpr std::size_t kStep1At = 8;
constexpr std::size_t kStep2At = 12;
constexpr std::size_t kValueStepAt = 16;

void ReportSystem(const char* path, const char* what, platform::ErrorCode error) {
  ReportError(path, std::string(what) + ": " + platform::DescribeError(error));
}

// The bytes that a scan of dim1 x dim2 samples must hold: the header and 2 * N bytes of raster.
std::uint64_t ScanBytesNeeded(std::int32_t dim1, std::int32_t dim2) {
  std::int32_t count = SampleCount(dim1, dim2);
  return kScanHeaderSize + (count > 0 ? 2 * static_cast<std::uint64_t>(count) : 0);
}

void ReportShortHeader(const char* path, std::uint64_t size) {
  ReportError(
      path, "the file has " + std::to_string(size) + " bytes, fewer than the 512 of a scan header");
}

}  // namespace

ScanHeader DecodeScanHeader(std::span<const std::uint8_t, kScanHeaderSize> bytes) {
  ScanHeader header;
  header.dim1 = LoadI16(bytes, kDim1At);
  header.dim2 = LoadI16(bytes, kDim2At);
  header.step1 = LoadF32(bytes, kStep1At);
  header.step2 = LoadF32(bytes, kStep2At);
  header.valueStep = LoadF32(bytes, kValueStepAt);
  return header;
}

std::int32_t SampleCount(std::int32_t dim1, std::int32_t dim2) {
  // Both come from 16-bit fields, so the product fits in 32 bits: at most 2^30.
  return dim1 * dim2;
}

std::string ScanRefusal(std::int32_t dim1, std::int32_t dim2, std::uint64_t available) {
  std::string dims = std::to_string(dim1) + " x " + std::to_string(dim2);
  if (SampleCount(dim1, dim2) <= 0) {
    return "the header's dimensions " + dims + " describe no samples";
  }
  std::uint64_t needed = ScanBytesNeeded(dim1, dim2);
  if (available < needed) {
    return "the header promises " + std::to_string(needed) + " bytes (" + dims +
           " samples), the file has " + std::to_string(available);
  }
  return {};
}

std::optional<ScanFile> OpenScanFile(const char* path) {
  platform::OpenResult opened = platform::OpenFile(
      path, platform::Access::kRead, platform::Share::kWrite, platform::Disposition::kOpenExisting);
  if (!opened.file.is_open()) {
    ReportSystem(path, "can't open the scan file", opened.error);
    return std::nullopt;
  }
  ScanFile scan{std::move(opened.file), path, std::nullopt};
  platform::SizeResult size = platform::SizeOf(scan.handle);
  if (size.error != 0) {
    ReportSystem(path, "can't read the scan file's size", size.error);
    return std::nullopt;
  }
  if (size.known) scan.size = size.bytes;
  return scan;
}

std::optional<ScanHeader> ReadScanHeader(ScanFile& scan) {
  if (scan.size && *scan.size < kScanHeaderSize) {
    ReportShortHeader(scan.path, *scan.size);
    return std::nullopt;
  }
  // A stream can't be positioned; it starts at its beginning anyway.
  if (scan.size) {
    if (platform::ErrorCode error = platform::SeekTo(scan.handle, 0)) {
      ReportSystem(scan.path, "can't read the scan file", error);
      return std::nullopt;
    }
  }
  std::array<std::uint8_t, kScanHeaderSize> bytes;
  platform::Transfer read = platform::Read(scan.handle, bytes.data(), bytes.size());
  if (read.error != 0) {
    ReportSystem(scan.path, "can't read the scan file", read.error);
    return std::nullopt;
  }
  if (read.moved < bytes.size()) {
    ReportShortHeader(scan.path, read.moved);
    return std::nullopt;
  }
  return DecodeScanHeader(bytes);
}

std::optional<SampleBlock> ReadSampleBlock(ScanFile& scan, std::int32_t dim1, std::int32_t dim2,
                                           const InspectPiece& inspect) {
  // Judge the size before reserving memory for what the header promises. A stream has no size
  // and is judged by what the read brings.
  std::string refusal = ScanRefusal(dim1, dim2, scan.size.value_or(UINT64_MAX));
  if (!refusal.empty()) {
    ReportError(scan.path, refusal);
    return std::nullopt;
  }
  SampleBlock block;
  block.count = static_cast<std::size_t>(SampleCount(dim1, dim2));
  block.words = platform::AllocateWords(block.count);
  if (!block.words) {
    ReportError(scan.path,
                "can't allocate " + std::to_string(2 * block.count) + " bytes for the samples");
    return std::nullopt;
  }
  for (std::size_t at = 0; at < block.count; at += kPieceWords) {
    std::span<std::uint16_t> piece =
        block.samples().subspan(at, std::min(kPieceWords, block.count - at));
    platform::Transfer read = platform::Read(scan.handle, piece.data(), piece.size_bytes());
    if (read.error != 0) {
      ReportSystem(scan.path, "can't read the scan file", read.error);
      return std::nullopt;
    }
    if (read.moved < piece.size_bytes()) {
      ReportError(scan.path, ScanRefusal(dim1, dim2, kScanHeaderSize + 2 * at + read.moved));
      return std::nullopt;
    }
    if (inspect) inspect(piece);
  }
  return block;
}
