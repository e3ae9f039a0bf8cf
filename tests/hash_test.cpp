// The hashes of RunControls::takeHashes: every task gives the SHA-256 of the whole files that it
// reads or writes, taken as their bytes pass (each file opened once), and none without it; a read
// that fails or ends early anywhere gives a failure, never a wrong hash.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "converter/driver.h"
#include "file_layer.h"
#include "formats/file_hash.h"
#include "platform/sha256.h"
#include "scan_builder.h"
#include "temp_dir.h"

namespace {

std::optional<Sha256> DigestOf(const std::vector<std::uint8_t>& bytes) {
  platform::Sha256Hasher hasher;
  hasher.Update(bytes);
  return hasher.Finish();
}

ConversionSetup Hashing() {
  ConversionSetup setup;
  setup.run.takeHashes = true;
  return setup;
}

// A scan of several pieces with bytes after its raster, and its image.
class Hashes : public testing::Test {
 protected:
  void SetUp() override {
    scanBytes = ScanBytes({.dim1 = 1100, .dim2 = 1000});
    scanBytes.insert(scanBytes.end(), 70000, 0x5A);
    PutFile(scan, scanBytes);
  }

  // How many times the run opened |path|, seen through |layer|.
  static std::ptrdiff_t Opens(const layer::FileLayer& layer, const std::string& path) {
    return std::count_if(layer.records().begin(), layer.records().end(), [&](const auto& r) {
      return r.call == layer::Call::kOpen && r.path == path;
    });
  }

  TempDir dir;
  const std::string scan = dir / "scan.spm";
  const std::string img = dir / "scan.img";
  std::vector<std::uint8_t> scanBytes;
};

TEST_F(Hashes, EachTaskHashesTheWholeFilesItReadsOrWritesOpeningEachOnce) {
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str()).failure);  // the scan's clock settles
  const std::int64_t modified = platform::InfoAt(scan.c_str()).modified;
  struct Case {
    const char* name;
    std::function<Conversion(const ConversionSetup&)> run;
    bool readsScan;
    bool hasImage;
  };
  const Case cases[] = {
      {"convert", [&](auto& s) { return ConvertScanFile(scan.c_str(), img.c_str(), s); }, true,
       true},
      {"check", [&](auto& s) { return CheckScanFile(scan.c_str(), s); }, true, false},
      {"verify, an image longer than its scan gives",
       [&](auto& s) {
         std::vector<std::uint8_t> longer = GetFile(img);
         longer.insert(longer.end(), {1, 2, 3});
         PutFile(img, longer);
         Conversion verified = VerifyScanFile(scan.c_str(), img.c_str(), s);
         EXPECT_EQ(verified.verification.verdict, Verdict::kDiffers);
         return verified;
       },
       true, true},
      {"look at an image", [&](auto& s) { return LookAtImgFile(img.c_str(), s); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str()).failure);
    Conversion plain = c.run({});
    EXPECT_FALSE(plain.scanSha256 || plain.imageSha256 || plain.imageBytes);
    ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str()).failure);
    layer::FileLayer layer;
    layer.Arm(0, layer::Fault::kFail);
    Conversion hashed = c.run(Hashing());
    ASSERT_FALSE(hashed.failure) << hashed.failure->what;
    EXPECT_EQ(Opens(layer, scan), c.readsScan ? 1 : 0);
    EXPECT_EQ(Opens(layer, img), c.hasImage ? 1 : 0);
    EXPECT_EQ(hashed.scanSha256, c.readsScan ? DigestOf(scanBytes) : std::nullopt);
    EXPECT_EQ(hashed.scanModified, c.readsScan ? std::optional(modified) : std::nullopt);
    const std::vector<std::uint8_t> image = GetFile(img);
    EXPECT_EQ(hashed.imageSha256, c.hasImage ? DigestOf(image) : std::nullopt);
    EXPECT_EQ(hashed.imageBytes, c.hasImage ? std::optional(image.size()) : std::nullopt);
  }

  // In memory, as the fuzzer and the Python module convert.
  std::vector<std::uint8_t> out;
  Conversion inMemory = ConvertScanInMemory(scanBytes, out, "scan", Hashing());
  ASSERT_FALSE(inMemory.failure);
  EXPECT_EQ(inMemory.scanSha256, DigestOf(scanBytes));
  EXPECT_EQ(inMemory.imageSha256, DigestOf(out));
  EXPECT_FALSE(inMemory.scanModified);

  FileHash whole;
  ASSERT_FALSE(HashWholeFile(scan.c_str(), whole));
  EXPECT_EQ(std::optional(whole.digest), DigestOf(scanBytes));
  EXPECT_EQ((std::pair{whole.bytes, whole.modified}), (std::pair{scanBytes.size(), modified}));
}

// Each call of a hashed conversion and of a whole read failed or cut short in turn: a run that
// succeeds all the same gives the true hashes (a read that stops short is the file's end).
TEST_F(Hashes, AFaultAtAnyCallGivesAFailureOrTheTrueHashes) {
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str()).failure);
  const std::vector<std::uint8_t> image = GetFile(img);
  // Each run checks its hashes where it succeeded, and says whether it did.
  const std::pair<const char*, std::function<bool()>> runs[] = {
      {"convert",
       [&] {
         Conversion run = ConvertScanFile(scan.c_str(), img.c_str(), Hashing());
         if (run.failure) return false;
         EXPECT_EQ(run.scanSha256, DigestOf(scanBytes));
         EXPECT_EQ(run.imageSha256, DigestOf(image));
         return true;
       }},
      {"verify an image longer than its scan gives",
       [&] {
         Conversion run = VerifyScanFile(scan.c_str(), img.c_str(), Hashing());
         if (run.failure) return false;
         EXPECT_EQ(run.scanSha256, DigestOf(scanBytes));
         EXPECT_EQ(run.imageSha256, DigestOf(GetFile(img)));
         return true;
       }},
      {"whole file",
       [&] {
         FileHash whole;
         if (HashWholeFile(scan.c_str(), whole)) return false;
         EXPECT_EQ(std::optional(whole.digest), DigestOf(scanBytes));
         return true;
       }},
  };
  // An image with 200,000 bytes more than its samples: several reads after those compared.
  std::vector<std::uint8_t> longer = image;
  longer.resize(image.size() + 200000, 7);
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    PutFile(img, longer);
    layer::FileLayer layer;
    layer.Arm(0, layer::Fault::kFail);
    ASSERT_TRUE(run());
    const std::vector<layer::Call> calls = layer.calls();
    for (std::size_t k = 1; k <= calls.size(); ++k) {
      for (layer::Fault fault : {layer::Fault::kFail, layer::Fault::kShort}) {
        if (fault == layer::Fault::kFail ? !layer::CanFail(calls[k - 1])
                                         : !layer::CanBeShort(calls[k - 1])) {
          continue;
        }
        SCOPED_TRACE(testing::Message() << "call " << k << ", " << layer::NameOf(calls[k - 1])
                                        << (fault == layer::Fault::kFail ? ", fails" : ", short"));
        PutFile(img, longer);
        layer.Arm(static_cast<int>(k), fault);
        run();
      }
    }
  }
}

// Every read of a scan asks for bytes that the file held at its open, its tail's too: one that
// stops short was cut while it was read.
TEST_F(Hashes, AScanReadThatStopsShortAnywhereIsRefused) {
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  ASSERT_FALSE(CheckScanFile(scan.c_str(), Hashing()).failure);
  const std::vector<layer::Call> calls = layer.calls();
  int reads = 0;
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    if (calls[k - 1] != layer::Call::kRead) continue;
    SCOPED_TRACE(testing::Message() << "read " << ++reads << ", call " << k);
    layer.Arm(static_cast<int>(k), layer::Fault::kShort);
    Conversion check = CheckScanFile(scan.c_str(), Hashing());
    ASSERT_TRUE(check.failure);
    EXPECT_EQ(check.failure->code, FailureCode::kChangedWhileRead);
  }
  EXPECT_EQ(reads, 8);  // the header, five pieces of the raster (a check's), two of its tail
}

}  // namespace
