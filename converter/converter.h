#pragma once
// The sample arithmetic: the shift into an unsigned range, the stretch to 0-4095 and the three
// extents of the image header. Every value is defined by IEEE double operations taken one at a
// time (the build keeps the compiler from fusing them).

#include <cstdint>
#include <span>

#include "common/image_info.h"
#include "formats/scan_file.h"

struct SampleRange {
  std::uint16_t minimum = 65535;
  std::uint16_t maximum = 0;
};

/// Shifts every sample by 2047 modulo 2^16 and stretches the shifted range onto 0-4095, in place.
/// Returns the minimum and maximum of the shifted samples before the stretch; an empty block is
/// left as it is and gives minimum 65535 and maximum 0. A raw -2048 shifts to 65535 and so becomes
/// the maximum. Where the factor 4095 / (maximum - minimum) rounds down, the maximum maps to 4094.
/// The same as ShiftedRange over the block, then StretchSamples over it.
SampleRange NormaliseSamples(std::span<std::uint16_t> samples);

/// The first pass of the normalisation: the minimum and maximum of the shifted samples. Reads only.
/// Over a block taken piece by piece, |before| is the range of the pieces before this one.
SampleRange ShiftedRange(std::span<const std::uint16_t> samples, SampleRange before = {});

/// The second pass, over the whole block or over any piece of it: shifts each raw sample and
/// stretches it by the |range| of the whole block, in place.
void StretchSamples(std::span<std::uint16_t> piece, SampleRange range);

/// The extents for the image header, with scale code 0, parameter word 20 and mode bits 1. Each is
/// 10 times the low 32 bits of a truncated product, wrapping modulo 2^32.
ImageInfo ComputeExtents(const ScanHeader& header, SampleRange range);
