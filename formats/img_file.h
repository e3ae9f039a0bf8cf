#pragma once
// Writing an image: the steps of the image format over a file or over bytes in memory. The
// driver calls them in order: OpenImgFile (or ImgInMemory), BeginImgFile, WriteImgPiece for each
// piece of the samples, then FinishImgFile; after a failure of any step but the open,
// AbandonImgFile.
//
// The order of the writes to a regular file is chosen so that neither a crash nor a power loss
// can leave a valid header over wrong samples. At every instant the path holds one of: no file;
// a file whose first four bytes are not the version pattern; or the complete new image (before
// the first flush, an older image is still whole):
//   1. an existing file gets 260 zero bytes over its header, flushed: from here on it is plainly
//      not an image;
//   2. the samples from byte 260, then (for an existing file) the cut to 260 + 2N bytes, flushed;
//   3. the header at byte 0 (and the modification time asked for), flushed; the folder of a new
//   file flushed; closed.
// A stream (a pipe, a device) can't be positioned: the header goes first, then the samples, and
// nothing is cut or flushed.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/failure.h"
#include "formats/img_format.h"
#include "platform/file.h"
#include "platform/sha256.h"

/// The image being written: a file, or bytes in memory.
struct ImgFile {
  const char* path = "";
  platform::File handle;                        // closed for an image in memory
  std::vector<std::uint8_t>* memory = nullptr;  // the bytes of an image in memory
  bool created = false;                         // this run made the file
  platform::FileInfo opened;                    // what the file was as it was opened
  bool stream = false;                          // written front to back
  bool touched = false;                         // a byte of a file that was there may have changed
  bool durable = false;                         // complete and flushed, all but the close
  std::uint64_t position = 0;                   // where the next bytes go
  std::optional<std::int64_t> modified;         // the modification time to give a regular file
  /// A file that a power loss may take back, so long as it is never wrong (a preview, made again
  /// when it is missing): its body is flushed before its header is written, and nothing after.
  bool mayBeLost = false;
  /// Where set, takes in the image's bytes in the order of the file as they are given: the header
  /// of BeginImgFile (whenever it is written), then each piece.
  std::optional<platform::Sha256Hasher> hash;
};

/// A flush of an image file: returns once the file is on the disk, with the file's own error. One
/// may be made together with other files' flushes.
using FlushCall = std::function<platform::ErrorCode(platform::File&)>;

/// An image file at |path|, to be opened.
ImgFile ImgAt(const char* path);

/// An image written into |bytes|, named |path| in failures.
ImgFile ImgInMemory(std::vector<std::uint8_t>& bytes, const char* path = "image");

/// Opens the image file for writing, sharing it for writing only, creating it where it is missing
/// and never truncating it, so that a file that can't be shared (the scan itself, given twice) is
/// refused before a byte of it changes. The failure is marked imageNotOpened. Nothing to do for
/// an image in memory.
std::optional<Failure> OpenImgFile(ImgFile& image);

/// Readies the image for its samples (step 1 above); a stream gets its |header| now. The header is
/// the image's 260 bytes, or the first bytes of another file written in the same order (the
/// signature of a PNG), whose zeros make the file plainly invalid. The zeros are flushed by |flush|
/// where one is given, by platform::Flush otherwise.
std::optional<Failure> BeginImgFile(ImgFile& image, std::span<const std::uint8_t> header,
                                    const FlushCall& flush = {});

/// Writes the next piece of the samples (of the bytes after the header), and asks the disk to
/// start on it at once unless |flushFollows| (the last piece, which the flush of FinishImgFile
/// waits for anyway).
std::optional<Failure> WriteImgPiece(ImgFile& image, std::span<const std::uint16_t> piece,
                                     bool flushFollows = false);
std::optional<Failure> WriteImgPiece(ImgFile& image, std::span<const std::uint8_t> piece,
                                     bool flushFollows = false);

/// Completes the image (steps 2 and 3 above) and closes it.
std::optional<Failure> FinishImgFile(ImgFile& image, std::span<const std::uint8_t> header);

/// The steps of FinishImgFile one at a time, for a caller that makes several images' flushes
/// together, in this order: EndImgSamples; FlushImgFile; WriteImgHeader; FlushImgFile; the folder
/// flushed where the file was created (FlushFolderOf); CloseImgFile.
std::optional<Failure> EndImgSamples(ImgFile& image);
std::optional<Failure> FlushImgFile(ImgFile& image);
std::optional<Failure> WriteImgHeader(ImgFile& image, std::span<const std::uint8_t> header);
/// Marks the image complete (durable) and closes it: call it once the image is on the disk.
std::optional<Failure> CloseImgFile(ImgFile& image);

/// The failure of a flush of the image's folder, as FinishImgFile reports it.
Failure FolderFlushFailure(const ImgFile& image, platform::ErrorCode error);

/// After |failure| of a step: removes an image that this run created, or leaves one that was there
/// before (plainly invalid once BeginImgFile has written to it), and returns |failure| with what
/// is at the path: "; the incomplete image was removed", "; nothing is left at the path" (its
/// folder went away), "; the image file is left as it was" (nothing written to it yet), "; the
/// image file is incomplete", or, where the image was complete on the disk when its close failed,
/// "; the image was complete on the disk before that and is left in place".
Failure AbandonImgFile(ImgFile& image, Failure failure);

/// Writes |bytes|, a whole file whose first |headerBytes| bytes make it valid, at |path| in the
/// order of an image (OpenImgFile to FinishImgFile), with the modification time |modified| where
/// one is given and ImgFile::mayBeLost as |mayBeLost|; after a failure, cleans up and reports as
/// AbandonImgFile does.
std::optional<Failure> WriteWholeFile(const char* path, std::span<const std::uint8_t> bytes,
                                      std::size_t headerBytes, std::optional<std::int64_t> modified,
                                      bool mayBeLost);
