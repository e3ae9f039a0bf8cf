#pragma once
// The files of a sweep over every call of a conversion: a scan whose raster takes one piece or
// several, and at its image path either nothing or an older, valid image (so that a valid header
// over wrong samples would show).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "converter/driver.h"
#include "scan_builder.h"
#include "temp_dir.h"

/// Parameters: whether the image file is there before the run; whether the raster takes more
/// than one piece.
class SweepTest : public testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    imageExists = std::get<0>(GetParam());
    scanBytes = std::get<1>(GetParam()) ? ScanBytes({.dim1 = 1100, .dim2 = 1000})
                                        : ScanBytes({.dim1 = 16, .dim2 = 16});
    PutFile(scan, scanBytes);
    oldImage = *ConvertScanBytes(ScanBytes({.dim1 = 5, .dim2 = 7}));
    newImage = *ConvertScanBytes(scanBytes);
  }

  /// The image path as a run finds it: empty, or holding the older image.
  void Prepare() const {
    std::filesystem::remove(img);
    if (imageExists) PutFile(img, oldImage);
  }

  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  bool imageExists = false;
  std::vector<std::uint8_t> scanBytes;
  std::vector<std::uint8_t> oldImage;
  std::vector<std::uint8_t> newImage;
};

/// The sweep's name for |param|: NewOnePiece, ExistingSeveralPieces, ...
inline std::string SweepName(const testing::TestParamInfo<std::tuple<bool, bool>>& param) {
  return std::string(std::get<0>(param.param) ? "Existing" : "New") +
         (std::get<1>(param.param) ? "SeveralPieces" : "OnePiece");
}
