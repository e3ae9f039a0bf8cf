#include "converter/converter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/truncate.h"
#include "common/vector_clones.h"

namespace {

// 10 * the low 32 bits of the truncated product, wrapping modulo 2^32.
std::int32_t Extent(std::int32_t count, float step) {
  std::uint32_t low = static_cast<std::uint32_t>(Low32(TruncateToInteger(count * double{step})));
  return static_cast<std::int32_t>(10 * low);
}

constexpr std::uint16_t kShift = 2047;

// The two passes are written as plain loops over pointers so that the compiler vectorises them;
// where it can, a copy for wider vector units is chosen when the program starts. The first pass
// only reads: the second applies the shift again on its way through, which gives the same samples
// with one pass less of writes.

// The first pass. SSE2, all that the default copy may use, compares 16-bit words only as signed
// numbers: the loop keeps each shifted sample with its top bit flipped, which orders the words as
// signed numbers as the samples order unsigned, so that each comparison is one instruction. The
// count of samples above 4095 goes in 16-bit words too, over rounds too short to overflow them.
// Always inlined, so that each copy below is the whole loop compiled for its vector unit.
constexpr std::uint16_t kFlip = 0x8000;
constexpr std::size_t kRound = 32768;

constexpr std::int16_t Flipped(std::uint16_t shifted) {
  return static_cast<std::int16_t>(shifted ^ kFlip);
}

constexpr std::int16_t kTopFlipped = Flipped(4095);  // the greatest sample inside

constexpr std::uint16_t Unflipped(std::int16_t flipped) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(flipped) ^ kFlip);
}

[[gnu::always_inline]] inline SampleSurvey SurveyLoop(std::span<const std::uint16_t> samples,
                                                      SampleSurvey before) {
  const std::uint16_t* words = samples.data();
  const std::size_t count = samples.size();
  std::int16_t minimum = Flipped(before.range.minimum);
  std::int16_t maximum = Flipped(before.range.maximum);
  std::uint64_t outside = before.outside;
  for (std::size_t at = 0; at < count; at += kRound) {
    const std::size_t end = count - at < kRound ? count : at + kRound;
    std::uint16_t above = 0;
    for (std::size_t i = at; i < end; ++i) {
      // The shift and the flip in one addition, modulo 2^16 as meant.
      auto flipped =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(words[i] + kShift + kFlip));
      minimum = flipped < minimum ? flipped : minimum;
      maximum = flipped > maximum ? flipped : maximum;
      above = static_cast<std::uint16_t>(above + (flipped > kTopFlipped));
    }
    outside += above;
  }
  return {{Unflipped(minimum), Unflipped(maximum)}, outside};
}

// The first pass's copies are made by hand, not by target_clones, so that a test can run each.
SampleSurvey SurveyInDefault(std::span<const std::uint16_t> samples, SampleSurvey before) {
  return SurveyLoop(samples, before);
}

#if QUELBEX_AVX2_COPIES
QUELBEX_AVX2 SampleSurvey SurveyInAvx2(std::span<const std::uint16_t> samples,
                                       SampleSurvey before) {
  return SurveyLoop(samples, before);
}
#endif

// Shifts and stretches: (shifted - minimum) * factor, truncated, for a finite factor. Every
// product then lies in [0, 4096), where truncating to 32 bits is truncating to 64 bits, so the
// compiler can convert whole vectors at once. As no shifted sample lies below the minimum,
// shifted - minimum is the sample plus (2047 - minimum), modulo 2^16. A test checks the double
// form against the definition for every difference and every sample, and bench/stretch_forms
// --every-range the float form wherever it is proven. In float the same loop converts twice as
// many samples per instruction.
template <typename Real>
inline void StretchLoop(std::uint16_t* samples, std::size_t count, std::uint16_t minimum,
                        Real factor) {
  auto offset = static_cast<std::uint16_t>(kShift - minimum);
  for (std::size_t i = 0; i < count; ++i) {
    auto difference = static_cast<std::uint16_t>(samples[i] + offset);
    Real product = static_cast<Real>(difference) * factor;
    samples[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(product));
  }
}

QUELBEX_VECTOR_CLONES
void StretchInDouble(std::uint16_t* samples, std::size_t count, std::uint16_t minimum,
                     double factor) {
  StretchLoop(samples, count, minimum, factor);
}

QUELBEX_VECTOR_CLONES
void StretchInFloat(std::uint16_t* samples, std::size_t count, std::uint16_t minimum,
                    float factor) {
  StretchLoop(samples, count, minimum, factor);
}

// The float form is no definition: it is used for a difference only once it has given the double
// form's output for every sample that difference admits, 0 to the difference itself, which is
// every sample of every range with that difference. Its factor is the double factor rounded to
// float, or the float just above that, whichever proves first; the proof runs the very loops
// the stretch runs (a sample's product is one IEEE float multiplication whether a vector or a
// scalar instruction makes it, so where a sample falls in a piece does not matter). Neither factor
// proves for 35,623 of the 65,535 differences (the first is 19).
enum StretchForm : std::uint8_t { kUnproven, kDouble, kFloatNearest, kFloatAbove };

double Factor(std::uint16_t difference) {
  return 4095.0 / difference;
}

float FloatFactor(std::uint16_t difference, StretchForm form) {
  auto nearest = static_cast<float>(Factor(difference));
  if (form == kFloatAbove) return std::nextafter(nearest, std::numeric_limits<float>::max());
  return nearest;
}

StretchForm Prove(std::uint16_t difference) {
  constexpr StretchForm kCandidates[] = {kFloatNearest, kFloatAbove};
  bool holds[] = {true, true};
  constexpr std::size_t kChunk = 4096;
  std::array<std::uint16_t, kChunk> exact, trial;
  // The samples are the differences themselves where the minimum is 2047, which shifts by none.
  for (std::uint32_t first = 0; first <= difference && (holds[0] || holds[1]); first += kChunk) {
    const std::size_t count = std::min<std::size_t>(kChunk, difference + 1 - first);
    std::iota(exact.begin(), exact.begin() + count, static_cast<std::uint16_t>(first));
    StretchInDouble(exact.data(), count, kShift, Factor(difference));
    for (std::size_t c = 0; c < 2; ++c) {
      if (!holds[c]) continue;
      std::iota(trial.begin(), trial.begin() + count, static_cast<std::uint16_t>(first));
      StretchInFloat(trial.data(), count, kShift, FloatFactor(difference, kCandidates[c]));
      holds[c] = std::equal(exact.begin(), exact.begin() + count, trial.begin());
    }
  }
  if (holds[0]) return kFloatNearest;
  return holds[1] ? kFloatAbove : kDouble;
}

// One form per difference, proven the first time a piece repays the proof by itself: a proof
// costs about what the float form saves on 2 to 3 x (difference + 1) samples (bench/README.md), so
// a scan too small for that, whose range is new, keeps the double form and pays nothing more.
// Threads of a batch may prove the same difference at once: they reach the same form, and a
// form carries no other data, so relaxed atomics are all the sharing needs.
constexpr std::size_t kSamplesThatRepayAProof = 4;
std::atomic<std::uint8_t> forms[65536];
std::atomic<std::size_t> proofs{0};

StretchForm FormFor(std::uint16_t difference, std::size_t pieceSize) {
  auto form = static_cast<StretchForm>(forms[difference].load(std::memory_order_relaxed));
  if (form == kUnproven && pieceSize / kSamplesThatRepayAProof > difference) {
    form = Prove(difference);
    forms[difference].store(form, std::memory_order_relaxed);
    proofs.fetch_add(1, std::memory_order_relaxed);
  }
  return form;
}

bool InFloat(StretchForm form) {
  return form == kFloatNearest || form == kFloatAbove;
}

}  // namespace

std::vector<SurveyCopy> SurveyCopies() {
  std::vector<SurveyCopy> copies{{"default", SurveyInDefault}};
#if QUELBEX_AVX2_COPIES
  if (RunsAvx2()) copies.push_back({"avx2", SurveyInAvx2});
#endif
  return copies;
}

SampleSurvey SurveySamples(std::span<const std::uint16_t> samples, SampleSurvey before) {
  static const auto survey = SurveyCopies().back().survey;
  return survey(samples, before);
}

SampleRange ShiftedRange(std::span<const std::uint16_t> samples, SampleRange before) {
  return SurveySamples(samples, {before}).range;
}

void StretchSamples(std::span<std::uint16_t> piece, SampleRange range) {
  if (range.maximum < range.minimum) return;  // the range of an empty block
  auto difference = static_cast<std::uint16_t>(range.maximum - range.minimum);
  if (difference == 0) {
    // The factor is +infinity and 0 times it is NaN, which truncates to -2^63: low 16 bits 0.
    std::fill(piece.begin(), piece.end(), std::uint16_t{0});
  } else {
    StretchForm form = FormFor(difference, piece.size());
    if (InFloat(form)) {
      StretchInFloat(piece.data(), piece.size(), range.minimum, FloatFactor(difference, form));
    } else {
      StretchInDouble(piece.data(), piece.size(), range.minimum, Factor(difference));
    }
  }
}

bool StretchesInFloat(SampleRange range) {
  if (range.maximum <= range.minimum) return false;
  auto difference = static_cast<std::uint16_t>(range.maximum - range.minimum);
  return InFloat(FormFor(difference, std::numeric_limits<std::size_t>::max()));
}

std::size_t StretchProofsMade() {
  return proofs.load(std::memory_order_relaxed);
}

SampleRange NormaliseSamples(std::span<std::uint16_t> samples) {
  SampleRange range = ShiftedRange(samples);
  StretchSamples(samples, range);
  return range;
}

std::uint16_t StretchShifted(std::uint16_t shifted, SampleRange range) {
  std::uint16_t raw = static_cast<std::uint16_t>(shifted - kShift);
  StretchSamples(std::span<std::uint16_t>(&raw, 1), range);
  return raw;
}

std::uint16_t GreatestStretchedSample(const ScanHeader& header, SampleRange range,
                                      std::uint16_t firstRaw) {
  if (header.dim1 > 0 && header.dim2 > 0) return StretchShifted(range.maximum, range);
  return StretchShifted(static_cast<std::uint16_t>(firstRaw + kShift), range);
}

ImageInfo ComputeExtents(const ScanHeader& header, SampleRange range) {
  ImageInfo info;
  info.extent1 = Extent(header.dim1 - 1, header.step1);
  info.extent2 = Extent(header.dim2 - 1, header.step2);
  info.valueExtent = Extent(range.maximum - range.minimum + 1, header.valueStep);
  info.scaleCode = 0;
  info.param = 20;
  info.mode = 1;
  return info;
}
