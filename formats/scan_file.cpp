#include "formats/scan_file.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "formats/reader.h"
#include "formats/system_failure.h"
#include "platform/process.h"

namespace {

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
  if (scan.hash) scan.hash->Update(buffer, read.moved);
  return read;
}

// Maps in the pages of |piece|, fresh memory, from this thread before a read fills them. Linux
// maps in a page that the kernel itself writes (as it copies a read) under the lock of the
// process's whole address space, but one that the program writes under the lock of that mapping
// alone: the conversions of a batch, all in one process, would otherwise take their rasters'
// faults in turn (20 scans of 4096 x 4096 from a tmpfs on 15 cores took half as long again as 20
// processes). Each page is written once; the read writes it anyway.
void MapInPages(std::span<std::uint16_t> piece) {
  if (piece.empty()) return;
  constexpr std::size_t kPageWords = 4096 / sizeof(std::uint16_t);
  volatile std::uint16_t* words = piece.data();
  for (std::size_t at = 0; at < piece.size(); at += kPageWords) words[at] = 0;
  words[piece.size() - 1] = 0;
}

// The size and times taken at the open are what CheckScanUnchanged compares with after the read.
// They prove nothing while the clock that stamps file times has not moved past them: a write in
// the same tick keeps them all (git's "racy" files). A scan written a moment ago (by an
// instrument, a copy) is therefore taken only once that clock has passed its times; from then on
// any write gives it later ones. A scan that keeps changing meanwhile is refused. Times ahead of
// the clock by more than a few seconds (another machine's clock, on a network share) can't be
// waited out, and are taken as they are.
std::optional<Failure> SettleTimes(ScanFile& scan) {
  constexpr int kChanges = 8;
  const std::int64_t second = platform::FileTimeUnitsPerSecond();
  int changes = 0;
  for (;;) {
    std::int64_t latest = std::max(scan.opened.modified, scan.opened.changed);
    std::int64_t settled = latest + platform::FileTimeGranularity(scan.opened);
    std::int64_t now = platform::FileClockNow();
    if (now >= settled || settled - now > 5 * second) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::nanoseconds((settled - now) * (1000000000 / second)));
    platform::FileInfo again = platform::InfoOf(scan.handle);
    if (again.error != 0)
      return SystemFailure(scan.path, "can't read the scan file's size", again.error);
    if (ChangedSince(scan.opened, again) && ++changes == kChanges) {
      return Failure{.path = scan.path,
                     .what = "the scan file is still being written",
                     .code = FailureCode::kStillBeingWritten};
    }
    scan.opened = again;
  }
}

constexpr char kChanged[] = "the scan file changed while it was read";

// The refusal of a read that ended early: a file whose size at its open was enough (it was
// judged against the header) was cut while it was read; a stream is as short as it says.
Failure ShortReadRefusal(const ScanFile& scan, Failure shortRefusal) {
  if (!scan.opened.regular || scan.inMemory) return shortRefusal;
  return {.path = scan.path, .what = kChanged, .code = FailureCode::kChangedWhileRead};
}

Failure ShortHeader(const ScanFile& scan, std::uint64_t size) {
  return {.path = scan.path, .what = ShortHeaderRefusal(size), .code = FailureCode::kNotAScan};
}

// The refusal of ScanRefusal, with its code: no samples, or fewer bytes than promised.
Failure RefusedScan(const ScanFile& scan, const ScanHeader& header, std::string refusal) {
  return {.path = scan.path,
          .what = std::move(refusal),
          .code = SampleCount(header.dim1, header.dim2) <= 0 ? FailureCode::kHeaderRefused
                                                             : FailureCode::kShortScan};
}

}  // namespace

ScanFile ScanAt(const char* path) {
  ScanFile scan;
  scan.path = path;
  return scan;
}

std::optional<Failure> OpenScanFile(ScanFile& scan) {
  if (scan.inMemory) return std::nullopt;
  platform::OpenResult opened = platform::OpenFile(scan.path, platform::Access::kRead, scan.share,
                                                   platform::Disposition::kOpenExisting);
  if (!opened.file.is_open())
    return SystemFailure(scan.path, "can't open the scan file", opened.error);
  scan.handle = std::move(opened.file);
  scan.opened = opened.info;
  if (scan.opened.error != 0) {
    return SystemFailure(scan.path, "can't read the scan file's size", scan.opened.error);
  }
  return scan.opened.regular ? SettleTimes(scan) : std::nullopt;
}

ScanFile ScanInMemory(std::span<const std::uint8_t> bytes, const char* path) {
  ScanFile scan;
  scan.path = path;
  scan.inMemory = true;
  scan.memory = bytes;
  scan.opened.regular = true;
  scan.opened.bytes = bytes.size();
  return scan;
}

std::optional<Failure> ReadScanHeader(ScanFile& scan, ScanHeader& header) {
  if (scan.opened.regular && scan.opened.bytes < kScanHeaderSize) {
    return ShortHeader(scan, scan.opened.bytes);
  }
  // A file just opened is at its start, as a stream is: nothing to position.
  std::array<std::uint8_t, kScanHeaderSize> bytes;
  platform::Transfer read = ReadBytes(scan, bytes.data(), bytes.size());
  if (read.error != 0) return SystemFailure(scan.path, "can't read the scan file", read.error);
  if (read.moved < bytes.size()) return ShortReadRefusal(scan, ShortHeader(scan, read.moved));
  header = DecodeScanHeader(bytes);
  return std::nullopt;
}

std::optional<Failure> AllocateSampleBlock(ScanFile& scan, const ScanHeader& header,
                                           SampleBlock& block,
                                           const std::optional<platform::MemoryLimit>& known,
                                           const BesideRaster& beside, std::size_t held) {
  // Judge the size before reserving memory for what the header promises. A stream has no size
  // and is judged by what the reads bring.
  std::string refusal = ScanRefusal(header, scan.opened.regular ? scan.opened.bytes : UINT64_MAX);
  if (!refusal.empty()) return RefusedScan(scan, header, refusal);
  std::size_t count =
      std::min(static_cast<std::size_t>(SampleCount(header.dim1, header.dim2)), held);
  // Under a control group's limit an allocation past it succeeds, and the kernel ends the process
  // without a word once the raster (or what is held beside it) is touched: a raster that can't
  // fit is refused while it can still be said why.
  platform::MemoryLimit memory = known ? *known : platform::AvailableMemory();
  const std::uint64_t raster = 2 * std::uint64_t{count};
  std::string beyond = beside.bytes == 0 ? platform::BeyondMemory(memory, raster, "the samples")
                                         : platform::BeyondMemory(memory, raster + beside.bytes,
                                                                  "the samples and " + beside.what);
  if (!beyond.empty())
    return Failure{.path = scan.path, .what = beyond, .code = FailureCode::kMemory};
  block.words = platform::AllocateWords(count);
  if (!block.words) {
    return Failure{.path = scan.path,
                   .what = "can't allocate " + std::to_string(raster) + " bytes for the samples",
                   .code = FailureCode::kMemory};
  }
  block.count = count;
  return std::nullopt;
}

std::optional<Failure> ReadSamplePiece(ScanFile& scan, const ScanHeader& header,
                                       std::span<std::uint16_t> piece) {
  MapInPages(piece);
  platform::Transfer read = ReadBytes(scan, piece.data(), piece.size_bytes());
  if (read.error != 0) return SystemFailure(scan.path, "can't read the scan file", read.error);
  if (read.moved < piece.size_bytes())
    return ShortReadRefusal(scan, RefusedScan(scan, header, ScanRefusal(header, scan.position)));
  return std::nullopt;
}

std::optional<Failure> ReadScanTail(ScanFile& scan, std::span<std::uint8_t> buffer, bool& ended) {
  std::size_t size = buffer.size();
  if (scan.opened.regular) {
    // A file that grows meanwhile is refused by CheckScanUnchanged: its size at the open is its
    // end.
    const std::uint64_t end = scan.inMemory ? scan.memory.size() : scan.opened.bytes;
    size =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, end - std::min(end, scan.position)));
  }
  platform::Transfer read{};
  if (size > 0) read = ReadBytes(scan, buffer.data(), size);
  if (read.error != 0) return SystemFailure(scan.path, "can't read the scan file", read.error);
  // A file that ends before its size at the open was cut while it was read.
  if (scan.opened.regular && read.moved < size) {
    return Failure{.path = scan.path, .what = kChanged, .code = FailureCode::kChangedWhileRead};
  }
  ended = read.moved == 0;
  return std::nullopt;
}

std::optional<Failure> ReadSamplePieceAgain(ScanFile& scan, std::uint64_t first,
                                            std::span<std::uint16_t> piece) {
  platform::Transfer read =
      platform::ReadAt(scan.handle, kScanHeaderSize + 2 * first, piece.data(), piece.size_bytes());
  if (read.error != 0) return SystemFailure(scan.path, "can't read the scan file", read.error);
  if (read.moved < piece.size_bytes())
    return Failure{.path = scan.path, .what = kChanged, .code = FailureCode::kChangedWhileRead};
  return std::nullopt;
}

std::optional<Failure> CheckScanUnchanged(ScanFile& scan) {
  if (!scan.opened.regular || scan.inMemory) return std::nullopt;
  return CheckUnchanged(scan.handle, scan.opened, scan.path, "can't read the scan file's size",
                        kChanged);
}
