#pragma once
// Reading a scan: the steps of the scan format over an open file or over bytes in memory. The
// driver calls them in order: OpenScanFile (or ScanInMemory), ReadScanHeader, AllocateSampleBlock,
// ReadSamplePiece for each piece of the raster, where the scan is hashed ReadScanTail until it
// ends, then CheckScanUnchanged. Every step reports its failure as a Failure naming the scan.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/failure.h"
#include "common/sample_block.h"
#include "formats/scan_format.h"
#include "platform/file.h"
#include "platform/sha256.h"

/// The scan being read: a file held open with its sharing mode until the run ends, or bytes in
/// memory.
struct ScanFile {
  const char* path = "";
  platform::File handle;                            // open once OpenScanFile has run, for a file
  bool inMemory = false;                            // the scan is |memory|, not a file
  platform::Share share = platform::Share::kWrite;  // what others may do while it is open
  std::span<const std::uint8_t> memory;
  platform::FileInfo opened;   // its kind, size and times when it was opened (regular: sized)
  std::uint64_t position = 0;  // the bytes read so far
  /// Where set, takes in every byte read, in the order of the file.
  std::optional<platform::Sha256Hasher> hash;
};

/// A scan file at |path|, to be opened.
ScanFile ScanAt(const char* path);

/// A scan whose bytes are in memory, named |path| in failures.
ScanFile ScanInMemory(std::span<const std::uint8_t> bytes, const char* path = "scan");

/// Opens the scan file for reading, sharing it for writing only (|share|): while quelbex holds it,
/// nothing that honours share modes can open it for reading or for writing an image over it. A
/// run that writes nothing shares it for reading too, as any reader does. Takes its
/// size and times for CheckScanUnchanged once the clock that stamps file times has moved past
/// them, waiting a tick or two for a scan written a moment ago; refuses a scan that keeps
/// changing meanwhile. Nothing to do for a scan in memory.
std::optional<Failure> OpenScanFile(ScanFile& scan);

/// Reads the header, the first bytes of a scan that OpenScanFile has just opened, or of one in
/// memory. Refuses a file shorter than the header.
std::optional<Failure> ReadScanHeader(ScanFile& scan, ScanHeader& header);

/// Memory that the caller holds beside the raster as long as the raster, counted with it.
struct BesideRaster {
  std::uint64_t bytes = 0;
  std::string what;  // named in the refusal after "the samples and "
};

/// Allocates the raster that |header| describes, or where the caller holds at most |held| of its
/// samples at once, that many. Refuses, before any allocation, a header that describes no samples
/// or more than the file holds (a stream is judged as it is read), and a block that, with what is
/// held |beside| it, is larger than the memory that the process may use (|memory| where the
/// caller knows it, AvailableMemory otherwise), naming what sets that; reports a failed
/// allocation.
std::optional<Failure> AllocateSampleBlock(ScanFile& scan, const ScanHeader& header,
                                           SampleBlock& block,
                                           const std::optional<platform::MemoryLimit>& memory = {},
                                           const BesideRaster& beside = {},
                                           std::size_t held = SIZE_MAX);

/// Reads the next |piece| of the raster. Refuses a scan that ends before the piece does.
std::optional<Failure> ReadSamplePiece(ScanFile& scan, const ScanHeader& header,
                                       std::span<std::uint16_t> piece);

/// Reads the next bytes after the raster into |buffer|, for the hash of the whole file: |ended|
/// once none are left (a regular file's at its size at the open, a stream's at its end). Refuses
/// a regular file that ends before that size: it changed while it was read.
std::optional<Failure> ReadScanTail(ScanFile& scan, std::span<std::uint8_t> buffer, bool& ended);

/// Reads |piece| of the raster again, from its sample |first| on, in a scan file (regular, not in
/// memory) whose raster was read once: a file that now ends before the piece changed meanwhile.
std::optional<Failure> ReadSamplePieceAgain(ScanFile& scan, std::uint64_t first,
                                            std::span<std::uint16_t> piece);

/// Refuses a scan file whose size, modification or change time are not what they were taken as at
/// its open (OpenScanFile): another program wrote it while it was read (the sharing mode lets
/// others write), and the raster read may belong to neither version.
std::optional<Failure> CheckScanUnchanged(ScanFile& scan);
