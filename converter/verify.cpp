#include "converter/verify.h"

#include <algorithm>
#include <cstring>

#include "common/le_bytes.h"

ImageComparison::ImageComparison(const ImgHeaderBytes& expected, std::uint32_t rowLength,
                                 std::uint64_t samples, std::uint64_t fileBytes)
    : expected_(expected),
      rowLength_(std::max<std::uint32_t>(rowLength, 1)),
      imageBytes_(kImgHeaderSize + 2 * samples),
      fileBytes_(fileBytes) {}

void ImageComparison::CompareHeader(std::span<const std::uint8_t> found) {
  // A writer zeroes the version first and writes it last: without it nothing else is meaningful.
  if (found.size() < 4 || LoadU32(found, 0) != kImgVersionBits) {
    incomplete_ = true;
    return;
  }
  headerDifferences_ = ImgHeaderDifferences(found, expected_);
}

void ImageComparison::ComparePiece(std::span<const std::uint16_t> expected,
                                   std::span<const std::uint8_t> found, std::uint64_t first) {
  std::size_t whole = std::min(expected.size(), found.size() / 2);
  // The usual case, an image that matches, costs one pass of memcmp; the host is little-endian
  // (common/sample_block.h), as the file is.
  if (std::memcmp(expected.data(), found.data(), 2 * whole) == 0) return;
  for (std::size_t i = 0; i < whole; ++i) {
    if (LoadU16(found, 2 * i) == expected[i]) continue;
    if (samplesDiffering_++ == 0) firstDiffering_ = first + i;
  }
}

Verdict ImageComparison::verdict() const {
  if (incomplete_) return Verdict::kIncomplete;
  if (!headerDifferences_.empty() || samplesDiffering_ > 0 || fileBytes_ != imageBytes_) {
    return Verdict::kDiffers;
  }
  return Verdict::kMatches;
}

std::string ImageComparison::Describe() const {
  switch (verdict()) {
    case Verdict::kMatches: return "matches";
    case Verdict::kIncomplete: return "incomplete";
    case Verdict::kMissing: return "missing";
    case Verdict::kDiffers: break;
  }
  std::vector<std::string> parts = headerDifferences_;
  if (samplesDiffering_ > 0) {
    std::string where = "row " + std::to_string(firstDiffering_ / rowLength_ + 1) + ", column " +
                        std::to_string(firstDiffering_ % rowLength_ + 1);
    parts.push_back(samplesDiffering_ == 1 ? "1 sample differs, at " + where
                                           : GroupDigits(samplesDiffering_) +
                                                 " samples differ, the first at " + where);
  }
  auto bytes = [](std::uint64_t n) { return GroupDigits(n) + (n == 1 ? " byte" : " bytes"); };
  std::string length;
  if (fileBytes_ > imageBytes_) {
    length = "longer than its image by " + bytes(fileBytes_ - imageBytes_);
  } else if (fileBytes_ < imageBytes_) {
    length = "shorter than its image by " + bytes(imageBytes_ - fileBytes_);
  }
  if (parts.empty()) return length;
  if (!length.empty()) parts.push_back(length);
  std::string text = "differs: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "; ";
    text += parts[i];
  }
  return text;
}

std::string GroupDigits(std::uint64_t count) {
  std::string digits = std::to_string(count);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}
