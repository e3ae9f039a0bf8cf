#pragma once
// Reading an image file as a reader reads it (formats/reader.h): for a verification, for the
// pictures of an image that is up to date, and for the dimensions of a complete image. Every step
// reports its failure as a Failure naming the image.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/failure.h"
#include "formats/img_format.h"
#include "platform/file.h"
#include "platform/sha256.h"

/// An image file open to be read, with its size and times as it was opened, for
/// CheckImgUnchanged.
struct ImgReader {
  const char* path = "";
  platform::File file;
  platform::FileInfo opened;
  /// Where set, takes in every byte read, in the order of the file.
  std::optional<platform::Sha256Hasher> hash;
};

/// Opens the image at |path| to read it. Refuses what is not a regular file (a FIFO at the path
/// would hold the open until a writer came) and reports an open or a look at the file that fails;
/// a missing file is an open that fails.
std::optional<Failure> OpenImgToRead(const char* path, ImgReader& image);

/// Reads up to |size| bytes of the image into |buffer|, |got| of them: a read that fails is a
/// failure, an end is not.
std::optional<Failure> ReadImgBytes(ImgReader& image, void* buffer, std::size_t size,
                                    std::size_t& got);

/// Reads |size| bytes of an image that held them at its open: one that ends first changed while it
/// was read.
std::optional<Failure> ReadImgBytesWhole(ImgReader& image, void* buffer, std::size_t size);

/// Refuses an image whose size, modification or change time are not what they were at its open:
/// another program wrote it while it was read, and what was read may be neither version.
std::optional<Failure> CheckImgUnchanged(ImgReader& image);

/// The dimensions of the image file at |path| where it is a regular file and a complete image
/// (CompleteImgDimensions); nothing otherwise, or where it can't be read.
std::optional<std::pair<std::int16_t, std::int16_t>> ReadCompleteImgDimensions(const char* path);
