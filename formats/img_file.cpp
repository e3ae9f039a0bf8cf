#include "formats/img_file.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "formats/system_failure.h"

namespace {

// Writes |size| bytes at the image's position, to the file or into memory.
std::optional<Failure> WriteBytes(ImgFile& image, const void* bytes, std::size_t size) {
  if (image.memory) {
    std::vector<std::uint8_t>& memory = *image.memory;
    if (memory.size() < image.position + size) memory.resize(image.position + size);
    std::memcpy(memory.data() + image.position, bytes, size);
  } else {
    // A stream is written front to back; a file at the image's position, with no call to move
    // the file's own.
    platform::Transfer written = image.stream
                                     ? platform::Write(image.handle, bytes, size)
                                     : platform::WriteAt(image.handle, image.position, bytes, size);
    // A write that failed at once changed nothing.
    if (!image.touched && (written.moved > 0 || written.error == 0)) {
      image.touched = true;
      if (!image.created) platform::NoteWriteState(image.handle, platform::WriteState::kTouched);
    }
    if (written.error != 0)
      return SystemFailure(image.path, "can't write the image file", written.error);
  }
  image.position += size;
  return std::nullopt;
}

std::optional<Failure> Flush(ImgFile& image, const FlushCall& flush = {}) {
  if (image.memory) return std::nullopt;
  platform::ErrorCode error = flush ? flush(image.handle) : platform::Flush(image.handle);
  if (error != 0) {
    return SystemFailure(image.path, "can't flush the image file", error);
  }
  return std::nullopt;
}

}  // namespace

ImgFile ImgAt(const char* path) {
  ImgFile image;
  image.path = path;
  return image;
}

std::optional<Failure> OpenImgFile(ImgFile& image) {
  if (image.memory) return std::nullopt;
  platform::OpenResult opened =
      platform::OpenFile(image.path, platform::Access::kWrite, platform::Share::kWrite,
                         platform::Disposition::kOpenAlways);
  if (!opened.file.is_open()) {
    Failure failure = SystemFailure(image.path, "can't create file", opened.error);
    failure.imageNotOpened = opened.error != platform::kInterrupted;
    return failure;
  }
  image.handle = std::move(opened.file);
  image.created = opened.created;
  image.opened = opened.info;
  return std::nullopt;
}

ImgFile ImgInMemory(std::vector<std::uint8_t>& bytes, const char* path) {
  ImgFile image;
  image.path = path;
  image.memory = &bytes;
  image.created = true;
  bytes.clear();
  return image;
}

std::optional<Failure> BeginImgFile(ImgFile& image, std::span<const std::uint8_t> header,
                                    const FlushCall& flush) {
  if (image.hash) image.hash->Update(header);
  if (!image.memory) {
    const platform::FileInfo& info = image.opened;
    if (info.error != 0) return SystemFailure(image.path, "can't write the image file", info.error);
    image.stream = !info.regular;
  }
  if (image.stream) return WriteBytes(image, header.data(), header.size());
  if (!image.created) {
    const std::vector<std::uint8_t> zeros(header.size());
    if (auto failure = WriteBytes(image, zeros.data(), zeros.size())) return failure;
    if (auto failure = Flush(image, flush)) return failure;
  }
  image.position = header.size();
  return std::nullopt;
}

std::optional<Failure> WriteImgPiece(ImgFile& image, std::span<const std::uint8_t> piece,
                                     bool flushFollows) {
  std::uint64_t at = image.position;
  if (auto failure = WriteBytes(image, piece.data(), piece.size())) return failure;
  if (image.hash) image.hash->Update(piece);
  if (!image.memory && !image.stream && !flushFollows)
    platform::StartWriteBack(image.handle, at, piece.size());
  return std::nullopt;
}

std::optional<Failure> WriteImgPiece(ImgFile& image, std::span<const std::uint16_t> piece,
                                     bool flushFollows) {
  // The host is little-endian (common/sample_block.h): the words are the file's bytes.
  return WriteImgPiece(
      image, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size_bytes()),
      flushFollows);
}

std::optional<Failure> EndImgSamples(ImgFile& image) {
  // A file that this run created holds only what it wrote, which ends here: only an older, longer
  // image has anything beyond to cut.
  if (image.memory || image.stream || image.created) return std::nullopt;
  if (platform::ErrorCode error = platform::SetEndOfFile(image.handle, image.position)) {
    return SystemFailure(image.path, "can't cut the image file to its length", error);
  }
  return std::nullopt;
}

std::optional<Failure> FlushImgFile(ImgFile& image) {
  return Flush(image);
}

std::optional<Failure> WriteImgHeader(ImgFile& image, std::span<const std::uint8_t> header) {
  image.position = 0;
  if (auto failure = WriteBytes(image, header.data(), header.size())) return failure;
  if (image.modified && !image.memory) {
    if (platform::ErrorCode error = platform::SetModified(image.handle, *image.modified)) {
      return SystemFailure(image.path, "can't set the image file's time", error);
    }
  }
  return std::nullopt;
}

Failure FolderFlushFailure(const ImgFile& image, platform::ErrorCode error) {
  return SystemFailure(image.path, "can't flush the image file's folder", error);
}

std::optional<Failure> CloseImgFile(ImgFile& image) {
  // Complete: on the disk, or for a file that may be lost, in the system's cache.
  image.durable = !image.stream;  // a pipe keeps nothing on a disk
  if (image.memory) return std::nullopt;
  if (image.durable) platform::NoteWriteState(image.handle, platform::WriteState::kComplete);
  if (platform::ErrorCode error = platform::Close(image.handle)) {
    return SystemFailure(image.path, "can't close the image file", error);
  }
  return std::nullopt;
}

std::optional<Failure> FinishImgFile(ImgFile& image, std::span<const std::uint8_t> header) {
  if (image.memory) image.memory->resize(image.position);
  if (!image.stream) {
    if (auto failure = EndImgSamples(image)) return failure;
    if (auto failure = Flush(image)) return failure;
    if (auto failure = WriteImgHeader(image, header)) return failure;
    if (!image.mayBeLost) {
      if (auto failure = Flush(image)) return failure;
      if (image.created && !image.memory) {
        if (platform::ErrorCode error = platform::FlushFolderOf(image.path)) {
          return FolderFlushFailure(image, error);
        }
      }
    }
  }
  return CloseImgFile(image);
}

Failure AbandonImgFile(ImgFile& image, Failure failure) {
  if (image.memory) return failure;
  platform::left::Facts left{
      .complete = image.durable, .created = image.created, .touched = image.touched};
  if (platform::left::ToRemove(left)) {
    left.removed = platform::RemoveCreated(image.handle, image.path) == 0;
  }
  if (!left.removed && !left.complete && (left.created || left.touched) && !image.stream) {
    // The path may name another file by now: one moved over it, or put there after ours moved.
    const platform::PathInfo at = platform::InfoAt(image.path);
    left.missing = left.created && at.kind == platform::Kind::kMissing;
    left.another = at.kind != platform::Kind::kMissing && at.id != image.opened.id;
  }
  failure.what = failure.what + "; " + platform::left::Text(left, platform::left::After::kFailure);
  image.handle = platform::File();
  return failure;
}

std::optional<Failure> WriteWholeFile(const char* path, std::span<const std::uint8_t> bytes,
                                      std::size_t headerBytes, std::optional<std::int64_t> modified,
                                      bool mayBeLost) {
  ImgFile file = ImgAt(path);
  file.modified = modified;
  file.mayBeLost = mayBeLost;
  std::span<const std::uint8_t> header = bytes.first(headerBytes);
  if (auto failure = OpenImgFile(file)) return failure;
  std::optional<Failure> failure = BeginImgFile(file, header);
  if (!failure) failure = WriteImgPiece(file, bytes.subspan(headerBytes), /*flushFollows=*/true);
  if (!failure) failure = FinishImgFile(file, header);
  if (failure) return AbandonImgFile(file, std::move(*failure));
  return std::nullopt;
}
