#include "formats/scan_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace {

Failure SystemFailure(const ScanFile& scan, const char* what, platform::ErrorCode error) {
  // A call cut short by a stop failed for no fault of the file: the conversion was interrupted,
  // as between pieces.
  if (error == platform::kInterrupted) return {scan.path, "interrupted"};
  return {scan.path, std::string(what) + ": " + platform::DescribeError(error)};
}

// Reads |size| bytes at the scan's position, from the file or from memory.
platform::Transfer ReadBytes(ScanFile& scan, void* buffer, std::size_t size) {
  platform::Transfer read;
  if (!scan.inMemory) {
    read = platform::Read(scan.handle, buffer, size);
  } else {
    std::uint64_t left =
        scan.memory.size() - std::min<std::uint64_t>(scan.position, scan.memory.size());
    read.moved = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    if (read.moved > 0) std::memcpy(buffer, scan.memory.data() + scan.position, read.moved);
  }
  scan.position += read.moved;
  return read;
}

}  // namespace

ScanFile ScanAt(const char* path) {
  ScanFile scan;
  scan.path = path;
  return scan;
}

std::optional<Failure> OpenScanFile(ScanFile& scan) {
  if (scan.inMemory) return std::nullopt;
  platform::OpenResult opened =
      platform::OpenFile(scan.path, platform::Access::kRead, platform::Share::kWrite,
                         platform::Disposition::kOpenExisting);
  if (!opened.file.is_open()) return SystemFailure(scan, "can't open the scan file", opened.error);
  scan.handle = std::move(opened.file);
  scan.opened = platform::InfoOf(scan.handle);
  if (scan.opened.error != 0) {
    return SystemFailure(scan, "can't read the scan file's size", scan.opened.error);
  }
  scan.sized = scan.opened.regular;
  return std::nullopt;
}

ScanFile ScanInMemory(std::span<const std::uint8_t> bytes, const char* path) {
  ScanFile scan;
  scan.path = path;
  scan.inMemory = true;
  scan.memory = bytes;
  scan.sized = true;
  scan.opened.regular = true;
  scan.opened.bytes = bytes.size();
  return scan;
}

std::optional<Failure> ReadScanHeader(ScanFile& scan, ScanHeader& header) {
  if (scan.sized && scan.opened.bytes < kScanHeaderSize) {
    return Failure{scan.path, ShortHeaderRefusal(scan.opened.bytes)};
  }
  // A stream can't be positioned; it starts at its beginning anyway.
  if (scan.sized && !scan.inMemory) {
    if (platform::ErrorCode error = platform::SeekTo(scan.handle, 0)) {
      return SystemFailure(scan, "can't read the scan file", error);
    }
  }
  scan.position = 0;
  std::array<std::uint8_t, kScanHeaderSize> bytes;
  platform::Transfer read = ReadBytes(scan, bytes.data(), bytes.size());
  if (read.error != 0) return SystemFailure(scan, "can't read the scan file", read.error);
  if (read.moved < bytes.size()) return Failure{scan.path, ShortHeaderRefusal(read.moved)};
  header = DecodeScanHeader(bytes);
  return std::nullopt;
}

std::optional<Failure> AllocateSampleBlock(ScanFile& scan, const ScanHeader& header,
                                           SampleBlock& block) {
  // Judge the size before reserving memory for what the header promises. A stream has no size
  // and is judged by what the reads bring.
  std::string refusal = ScanRefusal(header, scan.sized ? scan.opened.bytes : UINT64_MAX);
  if (!refusal.empty()) return Failure{scan.path, refusal};
  block.count = static_cast<std::size_t>(SampleCount(header.dim1, header.dim2));
  block.words = platform::AllocateWords(block.count);
  if (!block.words) {
    return Failure{scan.path,
                   "can't allocate " + std::to_string(2 * block.count) + " bytes for the samples"};
  }
  return std::nullopt;
}

std::optional<Failure> ReadSamplePiece(ScanFile& scan, const ScanHeader& header,
                                       std::span<std::uint16_t> piece) {
  platform::Transfer read = ReadBytes(scan, piece.data(), piece.size_bytes());
  if (read.error != 0) return SystemFailure(scan, "can't read the scan file", read.error);
  if (read.moved < piece.size_bytes())
    return Failure{scan.path, ScanRefusal(header, scan.position)};
  return std::nullopt;
}

std::optional<Failure> CheckScanUnchanged(ScanFile& scan) {
  if (!scan.sized || scan.inMemory) return std::nullopt;
  platform::FileInfo now = platform::InfoOf(scan.handle);
  if (now.error != 0) return SystemFailure(scan, "can't read the scan file's size", now.error);
  // The change time too: a copy that keeps the modification time (cp -p, rsync -t) moves it.
  if (now.bytes != scan.opened.bytes || now.modified != scan.opened.modified ||
      now.changed != scan.opened.changed) {
    return Failure{scan.path, "the scan file changed while it was read"};
  }
  return std::nullopt;
}
