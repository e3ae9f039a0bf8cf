#pragma once
// The sample arithmetic: the shift into an unsigned range, the stretch to 0-4095 and the three
// extents of the image header. Every value is defined by IEEE double operations taken one at a
// time (the build keeps the compiler from fusing them).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/image_info.h"
#include "formats/scan_format.h"

struct SampleRange {
  std::uint16_t minimum = 65535;
  std::uint16_t maximum = 0;
};

/// What the first pass of the normalisation finds: the range of the samples shifted by 2047 modulo
/// 2^16, and how many of them lie outside 0-4095. Those are the raw samples outside -2047 to 2048,
/// which the shift wraps (a raw -2048 to 65535, the maximum; a raw 2049 to 4096), so that the image
/// does not show them as the scan holds them.
struct SampleSurvey {
  SampleRange range;
  std::uint64_t outside = 0;
};

/// The first pass over |samples|. Reads only. Over a block taken piece by piece, |before| is the
/// survey of the pieces before this one; an empty block keeps it, and the starting survey has
/// minimum 65535, maximum 0 and none outside.
SampleSurvey SurveySamples(std::span<const std::uint16_t> samples, SampleSurvey before = {});

/// The range alone of SurveySamples.
SampleRange ShiftedRange(std::span<const std::uint16_t> samples, SampleRange before = {});

/// Each copy of the first pass's loop that this build holds and this processor runs, for a test to
/// hold each against the definition: "default", then "avx2" where there is one, which
/// SurveySamples then takes.
struct SurveyCopy {
  const char* name;
  SampleSurvey (*survey)(std::span<const std::uint16_t> samples, SampleSurvey before);
};
std::vector<SurveyCopy> SurveyCopies();

/// The second pass, over the whole block or over any piece of it: shifts each raw sample and
/// stretches it by the |range| of the whole block onto 0-4095, in place. Where the factor
/// 4095 / (maximum - minimum) rounds down, the maximum maps to 4094. The arithmetic is that of
/// doubles; a faster float form takes its place for a range once it is proven to give the same
/// output for every sample of the range. The proof (about 3 x (difference + 1) samples' work, once
/// per difference and process) is made by the first piece of at least 4 x (difference + 1) samples
/// or by StretchesInFloat. A sample outside |range| is covered by no proof and may come out
/// otherwise. Safe from many threads at once.
void StretchSamples(std::span<std::uint16_t> piece, SampleRange range);

/// Whether StretchSamples takes the float form for |range|, proving it now where not yet done.
/// Never for an empty or a flat range.
bool StretchesInFloat(SampleRange range);

/// How many differences (maximum - minimum) this process has proven so far, for a test and the
/// benchmark to see that each is proven once.
std::size_t StretchProofsMade();

/// Both passes over a whole block in place; returns the range of the first. The run makes the
/// same two passes piece by piece.
SampleRange NormaliseSamples(std::span<std::uint16_t> samples);

/// What StretchSamples makes of the shifted sample |shifted|.
std::uint16_t StretchShifted(std::uint16_t shifted, SampleRange range);

/// The greatest sample of the stretched block, known before the stretch. The stretch never puts a
/// sample below a smaller one, so where both dimensions are positive this is the stretched
/// maximum; otherwise the greatest is taken to be the first sample (|firstRaw| before the stretch),
/// as the image format's column-order scan of the samples does.
std::uint16_t GreatestStretchedSample(const ScanHeader& header, SampleRange range,
                                      std::uint16_t firstRaw);

/// The extents for the image header, with scale code 0, parameter word 20 and mode bits 1. Each is
/// 10 times the low 32 bits of a truncated product, wrapping modulo 2^32.
ImageInfo ComputeExtents(const ScanHeader& header, SampleRange range);
