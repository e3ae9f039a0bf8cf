#pragma once

#include <cstdint>
#include <limits>

/// Converts |value| to a signed 64-bit integer by truncation toward zero. A NaN, an infinity or a
/// value outside the signed 64-bit range yields -2^63, the "integer indefinite" of the x86
/// converter that the file formats were first written with. Callers keep the low 16 or 32 bits,
/// wrapping.
constexpr std::int64_t TruncateToInteger(double value) {
  // 2^63 is exact in a double; every double in [-2^63, 2^63) truncates to a representable integer.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= -kLimit && value < kLimit) return static_cast<std::int64_t>(value);
  return std::numeric_limits<std::int64_t>::min();
}

/// The low 32 bits of |value|, read in two's complement.
constexpr std::int32_t Low32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

/// The low 16 bits of |value|, unsigned.
constexpr std::uint16_t Low16(std::int64_t value) {
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value));
}
