#pragma once
// Little-endian fields at byte offsets. Headers are decoded and laid out byte by byte through
// these, so neither alignment nor host byte order matters.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

inline std::uint16_t LoadU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t LoadU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline std::int16_t LoadI16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::int16_t>(LoadU16(bytes, at));
}

inline float LoadF32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::bit_cast<float>(LoadU32(bytes, at));
}

inline void StoreU16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void StoreU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void StoreI16(std::span<std::uint8_t> bytes, std::size_t at, std::int16_t value) {
  StoreU16(bytes, at, static_cast<std::uint16_t>(value));
}

inline void StoreI32(std::span<std::uint8_t> bytes, std::size_t at, std::int32_t value) {
  StoreU32(bytes, at, static_cast<std::uint32_t>(value));
}

inline void StoreF32(std::span<std::uint8_t> bytes, std::size_t at, float value) {
  StoreU32(bytes, at, std::bit_cast<std::uint32_t>(value));
}
