#pragma once
// One conversion of a scan file into an image file, as a sequence of steps over the formats and
// the sample arithmetic; quelbex runs one, quelbex-batch many at once. What a caller gives and
// gets is in converter/conversion.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "converter/conversion.h"
#include "formats/scan_format.h"

/// Converts the scan at |scanPath| into the image at |imgPath|. The image is complete, flushed to
/// disk and closed when this returns nothing. On failure the image is left as the last safe state
/// of the write allows: removed where this conversion created it, otherwise plainly invalid (its
/// version field zeroed) or unchanged. Safe to call from several threads at once for different
/// files.
Conversion ConvertScanFile(const char* scanPath, const char* imgPath,
                           const ConversionSetup& setup = {});

/// Reads the scan at |scanPath| as a conversion would, with the same refusals (in |failure|), and
/// returns what the image header would carry. Writes nothing.
Conversion CheckScanFile(const char* scanPath, const ConversionSetup& setup = {});

/// Compares the image file at |imgPath|, byte for byte, with the image that the scan at
/// |scanPath| gives, writing nothing but the PNG of |setup|. The scan is read as a conversion
/// reads it, with the same refusals (in |failure|), then the expected image is made piece by piece
/// and compared with the file as it is read (Conversion::verification); both files are shared as a
/// reader shares them. A missing image is the verdict kMissing; an image that can't be read, or
/// changes while it is read, is a failure.
Conversion VerifyScanFile(const char* scanPath, const char* imgPath,
                          const ConversionSetup& setup = {});

/// Reads the complete image at |imgPath| for the pictures of |setup| (the PNG beside it, the
/// thumbnail) and the figures that its header carries (its samples' range is not known). Refuses a
/// file that is not a complete image or changes while it is read.
Conversion LookAtImgFile(const char* imgPath, const ConversionSetup& setup = {});

/// What the image of |figures| does not show as the scan holds it, in words, or nothing: "every
/// sample is 5; the image is all zeros" for a flat scan (whichever its samples), otherwise "N
/// samples lie outside -2047 to 2048 and wrap; the image does not show them as they are".
std::string WhatTheImageHides(const ImageFigures& figures);

/// The same conversion over the bytes of a scan file in memory: the image file's bytes, or nothing
/// where the scan would be refused. Tests and the fuzzer drive the shipped sequence through it.
std::optional<std::vector<std::uint8_t>> ConvertScanBytes(std::span<const std::uint8_t> scan);

/// ConvertScanBytes with the outcome of a file conversion: the image file's bytes in |image|, the
/// figures, or the failure naming the scan |scanName|.
Conversion ConvertScanInMemory(std::span<const std::uint8_t> scan, std::vector<std::uint8_t>& image,
                               const char* scanName = "scan", const ConversionSetup& setup = {});

/// The same conversion over a raster already in memory: |samples|, the N of |header| as its scan
/// file holds them, read in place and never written; the image's N samples (the bytes after its
/// header) stretched into |image|. The figures, or the refusal of such a scan file (naming
/// |scanName|), also where either span is not N samples long. Makes no pictures.
Conversion ConvertSamplesInMemory(const ScanHeader& header, std::span<const std::uint16_t> samples,
                                  std::span<std::uint16_t> image, const char* scanName = "samples",
                                  const ConversionSetup& setup = {});
