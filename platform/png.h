#pragma once
// PNG files through a real encoder: libspng over zlib on Linux (png_spng.cpp), the system's own
// Windows Imaging Component on Windows (png_wic.cpp), so that the Windows programs need no DLL
// that Windows does not ship. CMake picks one. The bytes may differ between the two; the pixels
// they decode to do not.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

struct EncodedPng {
  std::vector<std::uint8_t> bytes;  // the whole PNG file; empty on failure
  std::string error;                // why not, then
};

/// Encodes |height| rows of |width| 8-bit gray pixels, top row first, as a PNG file in memory:
/// color type 0, bit depth 8, not interlaced. |pixels| holds width * height bytes.
EncodedPng EncodeGrayPng(std::uint32_t width, std::uint32_t height,
                         std::span<const std::uint8_t> pixels);

/// How the rows of a picture are best written, for speed: unfiltered and stored, where deflate
/// would save less than a tenth (noise), or over one filter for every row, Sub or Up, whichever
/// leaves less to code. Judged from a sample of the rows; the pixels are the same either way.
enum class PngRows { kStored, kSub, kUp };
PngRows ChoosePngRows(std::uint32_t width, std::uint32_t height,
                      std::span<const std::uint8_t> pixels);

/// The eight bytes that every PNG file starts with.
inline constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace platform
