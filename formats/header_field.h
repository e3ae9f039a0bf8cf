#pragma once
// A field of a file header at its byte offset, so that each format names its offsets once, in one
// table, which the compiler checks to cover the whole header.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/le_bytes.h"

struct HeaderField {
  const char* name;
  std::size_t offset;
  std::size_t width;
};

/// Whether |fields| follow one another from byte 0, every byte of a header of |size| bytes in
/// exactly one of them.
constexpr bool CoversInOrder(std::span<const HeaderField> fields, std::size_t size) {
  std::size_t next = 0;
  for (const HeaderField& field : fields) {
    if (field.offset != next || field.width == 0) return false;
    next = field.offset + field.width;
  }
  return next == size;
}

/// The little-endian signed integer of two or four bytes in |field|.
inline std::int32_t LoadInteger(std::span<const std::uint8_t> bytes, const HeaderField& field) {
  return field.width == 2 ? LoadI16(bytes, field.offset)
                          : static_cast<std::int32_t>(LoadU32(bytes, field.offset));
}

/// Stores |value| in |field| of two or four bytes, little-endian; a field of two keeps its low 16
/// bits.
inline void StoreInteger(std::span<std::uint8_t> bytes, const HeaderField& field,
                         std::int32_t value) {
  if (field.width == 2) {
    StoreI16(bytes, field.offset, static_cast<std::int16_t>(value));
  } else {
    StoreI32(bytes, field.offset, value);
  }
}
