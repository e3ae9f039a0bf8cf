#pragma once
// A SHA-256 digest and its text, as sha256sum and the records show it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

/// The 32 bytes of a SHA-256 digest (FIPS 180-4), in the order of its text.
using Sha256 = std::array<std::uint8_t, 32>;

/// The digits of the short form of a digest (Sha256Text's first ones), as a page shows it.
inline constexpr std::size_t kShortSha256Digits = 12;

/// |digest| as 64 lowercase hexadecimal digits, as sha256sum prints it.
inline std::string Sha256Text(const Sha256& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (std::uint8_t octet : digest) {
    text += kDigits[octet >> 4];
    text += kDigits[octet & 0xF];
  }
  return text;
}
