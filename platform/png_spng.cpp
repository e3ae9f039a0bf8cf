// PNG encoding on Linux: Debian's libspng, which compresses through zlib.

#include "platform/png.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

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
  // A preview is made while a batch runs, so for speed. Noise is stored as it is, at the speed of
  // a copy; other rows are deflated at level 1 with zlib's RLE strategy (meant for filtered rows;
  // it keeps flat areas small) over one filter for the whole picture, which spares libspng's trial
  // of each filter on each row. The files are within a few percent of those of that trial over the
  // None, Sub and Up filters (bench/README.md).
  const PngRows rows = ChoosePngRows(width, height, pixels);
  int error = spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (error == 0) {
    error = spng_set_option(context.get(), SPNG_IMG_COMPRESSION_LEVEL,
                            rows == PngRows::kStored ? 0 : 1);
  }
  if (error == 0) error = spng_set_option(context.get(), SPNG_IMG_COMPRESSION_STRATEGY, 3);
  if (error == 0) {
    error = spng_set_option(context.get(), SPNG_FILTER_CHOICE,
                            rows == PngRows::kStored ? SPNG_FILTER_CHOICE_NONE
                            : rows == PngRows::kSub  ? SPNG_FILTER_CHOICE_SUB
                                                     : SPNG_FILTER_CHOICE_UP);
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
