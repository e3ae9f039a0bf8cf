// PNG encoding on Linux: Debian's libspng, which compresses through zlib.

#include "platform/png.h"

#include <spng.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// Whether deflate would save less than a tenth of the pixels, as the entropy of the bytes that the
// Sub filter makes of every eighth row tells: a Huffman code needs about that many bits a byte.
bool DeflateSavesLittle(std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> pixels) {
  std::array<std::uint32_t, 256> counts{};
  std::uint64_t bytes = 0;
  for (std::size_t row = 0; row < height; row += 8) {
    const std::uint8_t* at = pixels.data() + row * width;
    std::uint8_t left = 0;
    for (std::size_t x = 0; x < width; ++x) {
      ++counts[static_cast<std::uint8_t>(at[x] - left)];
      left = at[x];
    }
    bytes += width;
  }
  double bits = 0;
  for (std::uint32_t count : counts) {
    if (count > 0)
      bits -= count * std::log2(static_cast<double>(count) / static_cast<double>(bytes));
  }
  return bits >= 0.9 * 8 * static_cast<double>(bytes);
}

}  // namespace

namespace platform {

EncodedPng EncodeGrayPng(std::uint32_t width, std::uint32_t height,
                         std::span<const std::uint8_t> pixels) {
  EncodedPng png;
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> context(spng_ctx_new(SPNG_CTX_ENCODER),
                                                         spng_ctx_free);
  if (!context) {
    png.error = "can't make a PNG: out of memory";
    return png;
  }
  spng_ihdr header{};
  header.width = width;
  header.height = height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  // A preview is made while a batch runs, so for speed. Rows that deflate can't shrink by a tenth
  // (noise) are stored as they are, at the speed of a copy; others are deflated at level 1 with
  // zlib's RLE strategy (meant for filtered rows; it keeps flat areas small) over the Sub filter
  // alone, which spares libspng's trial of each filter on each row. On scans the files are within
  // 2% of those of the None, Sub and Up filters, at two thirds of the time (bench/README.md).
  const bool store = DeflateSavesLittle(width, height, pixels);
  int error = spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (error == 0) error = spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL, store ? 0 : 1);
  if (error == 0) error = spng_set_option(context.get(), SPNG_IMG_COMPRESSION_STRATEGY, 3);
  if (error == 0) {
    error = spng_set_option(context.get(), SPNG_FILTER_CHOICE,
                            store ? SPNG_FILTER_CHOICE_NONE : SPNG_FILTER_CHOICE_SUB);
  }
  if (error == 0) error = spng_set_ihdr(context.get(), &header);
  if (error == 0) {
    // libspng reads the pixels only; its interface is older than const.
    error = spng_encode_image(context.get(), const_cast<std::uint8_t*>(pixels.data()),
                              pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  }
  std::size_t size = 0;
  void* bytes = error == 0 ? spng_get_png_buffer(context.get(), &size, &error) : nullptr;
  if (!bytes) {
    png.error = std::string("can't make a PNG: ") + spng_strerror(error);
    return png;
  }
  auto* start = static_cast<const std::uint8_t*>(bytes);
  png.bytes.assign(start, start + size);
  std::free(bytes);  // the buffer is the caller's, from the C library's allocator
  return png;
}

}  // namespace platform
