#pragma once

#include <cstdint>

/// What a conversion found in a scan and put in its image's header (the figures that --check
/// prints and that every record of a batch carries), and what of the scan the image does not show
/// as it is: samples that wrap, or a flat raster.
struct ImageFigures {
  std::int16_t dim1 = 0;
  std::int16_t dim2 = 0;
  std::uint64_t promisedBytes = 0;  // the header and the raster that the header promises
  std::uint64_t fileBytes = 0;      // what the file holds (for a stream, what was read)
  std::uint16_t minimum = 0;        // of the shifted samples
  std::uint16_t maximum = 0;
  std::int32_t extent1 = 0;
  std::int32_t extent2 = 0;
  std::int32_t valueExtent = 0;
  std::int32_t valueTop = 0;
  std::uint64_t outsideRange = 0;  // raw samples outside -2047 to 2048, which the shift wraps
  bool flat = false;               // every sample is the same: the image is all zeros
};
