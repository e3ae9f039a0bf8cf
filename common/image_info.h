#pragma once
// What the converter hands to the image writer. It lives here rather than in the converter's header
// because the writer, a file format, may not depend on the converter.

#include <cstdint>

struct ImageInfo {
  std::int32_t extent1 = 0;      // extent along the rows (dimension 1)
  std::int32_t extent2 = 0;      // extent along a row (dimension 2)
  std::int32_t valueExtent = 0;  // extent of the sample values
  std::int16_t scaleCode = 0;    // selects the scale factor in the image header
  std::int16_t param = 0;        // word copied to the image header
  std::uint8_t mode = 0;         // mode bits; the image header keeps the low two
};
