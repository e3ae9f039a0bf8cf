// Unit tests of --manifest, in this order: the lines of sha256sum, the header, the two files as
// they are written and read back, the verdicts of --verify weighed against a manifest, and the
// manifest in the crash sweep.

#include "batch/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "batch/manifest_audit.h"
#include "converter/driver.h"
#include "platform/path_text.h"
#include "platform/sha256.h"
#include "tests/file_layer.h"
#include "tests/sweep_fixture.h"
#include "tests/temp_dir.h"

namespace {

Sha256 DigestOf(std::uint8_t first) {
  Sha256 digest{};
  digest[0] = first;
  return digest;
}

std::string Text(const std::string& path) {
  std::vector<std::uint8_t> bytes = GetFile(path);
  return {bytes.begin(), bytes.end()};
}

// The record of a conversion of |scan| into |image| whose two files hash to |scanFirst| and
// |imageFirst| (their first bytes).
ScanRecord Converted(const std::string& scan, const std::string& image, std::uint8_t scanFirst,
                     std::uint8_t imageFirst) {
  ScanRecord record;
  record.scan = scan;
  record.image = image;
  record.outcome = Outcome::kConverted;
  record.bytes = 536;
  record.imageBytes = 272;
  record.scanSha256 = DigestOf(scanFirst);
  record.imageSha256 = DigestOf(imageFirst);
  return record;
}

TEST(Manifest, ChecksumLinesAreSha256sumsEscapesAndReadBack) {
  const std::string hex(64, 'a');
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {"a.img", hex + "  a.img\n"},
      {"dir with space/a b.img", hex + "  dir with space/a b.img\n"},
      {"back\\slash.img", "\\" + hex + "  back\\\\slash.img\n"},
      {"new\nline.img", "\\" + hex + "  new\\nline.img\n"},
      {"carriage\rreturn.img", "\\" + hex + "  carriage\\rreturn.img\n"},
      {"caf\xc3\xa9\xff.img", hex + "  caf\xc3\xa9\xff.img\n"},  // bytes as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string line = Sha256SumLine(hex, c.path);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(Sha256SumPath(std::string_view(line).substr(0, line.size() - 1)), c.path);
  }
  for (std::string bad : {std::string("short  a"), hex + " a.img", "\\" + hex + "  a\\x"}) {
    EXPECT_FALSE(Sha256SumPath(bad)) << bad;
  }
}

TEST(Manifest, HeaderNamesTheRun) {
  EXPECT_EQ(ManifestHeader({.version = "1.2.0",
                            .command = {"quelbex-batch", "--manifest", "m \"x\".jsonl", "in"},
                            .host = "lab-7",
                            .started = "2027-01-03T00:10:00Z",
                            .folder = "/lab/run"}),
            "{\"run\":{\"version\":\"1.2.0\",\"command\":[\"quelbex-batch\",\"--manifest\","
            "\"m \\\"x\\\".jsonl\",\"in\"],\"host\":\"lab-7\",\"started\":"
            "\"2027-01-03T00:10:00Z\",\"folder\":\"/lab/run\"}}");
}

// A batch starts both files anew; each record is its JSON line, and its image's and scan's lines
// of sha256sum, a scan of two images named once; what is not an image written or up to date, or
// lacks a hash, is left out.
TEST(Manifest, ABatchWritesEachImageOnce) {
  TempDir dir;
  const std::string path = dir / "run.jsonl";
  PutFile(path, {'o', 'l', 'd', '\n'});
  PutFile(ChecksumPath(path), {'o', 'l', 'd', '\n'});
  ManifestWriter manifest;
  ASSERT_FALSE(manifest.Open(path, false, "{\"run\":{}}"));
  ScanRecord failed = Converted("b.spm", "b.img", 3, 4);
  failed.outcome = Outcome::kFailed;
  ScanRecord unhashed = Converted("c.spm", "c.img", 5, 6);
  unhashed.imageSha256.reset();
  ScanRecord upToDate = Converted("a.spm", "other/a.img", 1, 7);
  upToDate.outcome = Outcome::kUpToDate;
  for (const ScanRecord& record : {Converted("a.spm", "a.img", 1, 2), failed, unhashed, upToDate}) {
    manifest.Add(record);
  }
  {
    // Both files are made durable at the end.
    layer::FileLayer layer;
    ASSERT_FALSE(manifest.Flush());
    EXPECT_EQ(std::count(layer.calls().begin(), layer.calls().end(), layer::Call::kFlush), 2);
  }
  EXPECT_EQ(Text(path), "{\"run\":{}}\n" + JsonRecord(Converted("a.spm", "a.img", 1, 2)) + "\n" +
                            JsonRecord(upToDate) + "\n");
  EXPECT_EQ(Text(ChecksumPath(path)), Sha256SumLine(Sha256Text(DigestOf(2)), "a.img") +
                                          Sha256SumLine(Sha256Text(DigestOf(1)), "a.spm") +
                                          Sha256SumLine(Sha256Text(DigestOf(7)), "other/a.img"));
}

// A watch adds to both files, after cutting away a line that a crash cut; before a pass writes an
// image again its line leaves the checksum file, which names each path with its last hash alone.
TEST(Manifest, AWatchAppendsAndForgetsWhatItRewrites) {
  TempDir dir;
  const std::string path = dir / "run.jsonl";
  {
    ManifestWriter first;
    ASSERT_FALSE(first.Open(path, false, "{\"run\":1}"));
    first.Add(Converted("a.spm", "a.img", 1, 2));
    // Others may read it while it is written (a watch's stays open): on Windows too, where the
    // file that the run creates is no longer held with the right to delete it.
    EXPECT_EQ(Text(path), "{\"run\":1}\n" + JsonRecord(Converted("a.spm", "a.img", 1, 2)) + "\n");
    EXPECT_EQ(Text(ChecksumPath(path)), Sha256SumLine(Sha256Text(DigestOf(2)), "a.img") +
                                            Sha256SumLine(Sha256Text(DigestOf(1)), "a.spm"));
    ASSERT_FALSE(first.Flush());
  }
  std::string records = Text(path);
  std::vector<std::uint8_t> cut(records.begin(), records.end());
  for (char c : std::string("{\"scan\":\"cu")) cut.push_back(static_cast<std::uint8_t>(c));
  PutFile(path, cut);

  ManifestWriter watch;
  ASSERT_FALSE(watch.Open(path, true, "{\"run\":2}"));
  ASSERT_FALSE(watch.Forget({"a.spm", "a.img"}));
  EXPECT_EQ(Text(ChecksumPath(path)), "");
  watch.Add(Converted("a.spm", "a.img", 3, 4));
  ASSERT_FALSE(watch.Flush());
  EXPECT_EQ(Text(path),
            records + "{\"run\":2}\n" + JsonRecord(Converted("a.spm", "a.img", 3, 4)) + "\n");
  EXPECT_EQ(Text(ChecksumPath(path)), Sha256SumLine(Sha256Text(DigestOf(4)), "a.img") +
                                          Sha256SumLine(Sha256Text(DigestOf(3)), "a.spm"));
  // An image found up to date with other bytes than its line says (made again by a run without
  // the manifest) is not forgotten first: its old lines leave the file all the same.
  ScanRecord again = Converted("a.spm", "a.img", 5, 6);
  again.outcome = Outcome::kUpToDate;
  watch.Add(again);
  ASSERT_FALSE(watch.Flush());
  EXPECT_EQ(Text(ChecksumPath(path)), Sha256SumLine(Sha256Text(DigestOf(6)), "a.img") +
                                          Sha256SumLine(Sha256Text(DigestOf(5)), "a.spm"));
  records += "{\"run\":2}\n" + JsonRecord(Converted("a.spm", "a.img", 3, 4)) + "\n";
  EXPECT_EQ(Text(path), records + JsonRecord(again) + "\n");
  // What it reads back: the last record of each image.
  RecordedImages recorded = ParseManifest(Text(path));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded.at("a.img").scanSha256, Sha256Text(DigestOf(5)));
  EXPECT_EQ(recorded.at("a.img").imageBytes, 272u);
}

// A write that fails leaves whole lines alone: the record's part is cut away, the failure is said
// once, and nothing more is added after it. One that a stop refuses is no failure of the manifest:
// the images that end after a stop go without their records.
TEST(Manifest, AFailedWriteLeavesWholeLinesAndIsSaidOnce) {
  for (layer::Fault fault : {layer::Fault::kShort, layer::Fault::kStop}) {
    SCOPED_TRACE(fault == layer::Fault::kStop ? "stopped" : "short");
    TempDir dir;
    const std::string path = dir / "run.jsonl";
    {
      ManifestWriter manifest;
      ASSERT_FALSE(manifest.Open(path, false, "{\"run\":{}}"));
      std::optional<Failure> failure;
      {
        layer::FileLayer layer;
        layer.Arm(1, fault);
        manifest.Add(Converted("a.spm", "a.img", 1, 2));
        ASSERT_TRUE(layer.fired());
        EXPECT_EQ(layer.calls().front(), layer::Call::kWrite);
        manifest.Add(Converted("b.spm", "b.img", 3, 4));
        failure = manifest.Flush();
      }
      ASSERT_EQ(failure.has_value(), fault == layer::Fault::kShort);
      if (failure) {
        EXPECT_EQ(failure->path, path);
      }
      EXPECT_FALSE(manifest.Flush());
    }
    EXPECT_EQ(Text(path), "{\"run\":{}}\n");
    EXPECT_EQ(Text(ChecksumPath(path)), "");
  }
}

// A record's paths are taken in its run's folder, so that an audit finds it from any folder, by
// relative or absolute paths; an older run, which named no folder, is matched as written.
TEST(Manifest, PathsTakenInTheFolderOfTheirRun) {
  const std::string w = WorkingFolder() + "/w";  // an absolute folder on any system
  auto native = [](const std::string& path) {
    return platform::TextOf(platform::PathOf(path).lexically_normal());
  };
  struct Resolved {
    std::string path, folder, resolved;
  };
  const Resolved paths[] = {
      {"in/a.spm", w, native(w + "/in/a.spm")},
      {"./in//b/../a.spm", w, native(w + "/in/a.spm")},
      {"in/", w, native(w + "/in")},
      {"../in", w + "/sub", native(w + "/in")},
      {w + "/x.spm", WorkingFolder() + "/other", native(w + "/x.spm")},
      {"in/./a.spm", "", native("in/a.spm")},
      {"./", "", ""},
  };
  for (const Resolved& c : paths) {
    SCOPED_TRACE(c.path + " in " + c.folder);
    EXPECT_EQ(ResolvedPath(c.path, c.folder), c.resolved);
  }

  // A watch restarted elsewhere: each record belongs to the run line before it.
  auto run = [](const std::string& folder) {
    return "{\"run\":{\"folder\":" + JsonString(folder) + "}}\n";
  };
  const RecordedImages recorded =
      ParseManifest(run(w) + JsonRecord(Converted("a.spm", "a.img", 1, 2)) + "\n" +
                    run(w + "/sub") + JsonRecord(Converted("b.spm", "b.img", 3, 4)) +
                    "\n{\"run\":{}}\n" + JsonRecord(Converted("c.spm", "c.img", 5, 6)) + "\n");
  std::vector<std::string> images;
  for (const auto& [image, was] : recorded) images.push_back(image);
  std::sort(images.begin(), images.end());
  std::vector<std::string> expected = {native(w + "/a.img"), native(w + "/sub/b.img"),
                                       native("c.img")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(images, expected);
  struct Found {
    const char* name;
    ScanRecord record;
    std::string folder;  // the audit's
    const char* scan;    // of the record found, if any
  };
  const Found found[] = {
      {"relative, from a subfolder", Converted("../a.spm", "../a.img", 0, 0), w + "/sub", "a.spm"},
      {"absolute", Converted(w + "/sub/b.spm", w + "/sub/b.img", 0, 0), WorkingFolder(), "b.spm"},
      {"an older run's, as written", Converted("c.spm", "c.img", 0, 0), w, "c.spm"},
      {"in another folder", Converted("a.spm", "a.img", 0, 0), w + "/sub", nullptr},
      {"another scan into the image", Converted("b.spm", "a.img", 0, 0), w, nullptr},
  };
  for (const Found& c : found) {
    SCOPED_TRACE(c.name);
    const RecordedImage* was = FindRecord(recorded, c.record, c.folder);
    ASSERT_EQ(was != nullptr, c.scan != nullptr);
    if (was) {
      EXPECT_EQ(platform::PathOf(was->scan).filename(), platform::PathOf(c.scan));
    }
    // A scan without a record is said so; one refused as not found is gone.
    ScanRecord judged = c.record;
    judged.outcome = Outcome::kRefused;
    judged.code = FailureCode::kNotFound;
    JudgeByManifest(recorded, judged, c.folder);
    EXPECT_EQ(judged.unrecorded, !was);
    EXPECT_EQ(judged.outcome, was ? Outcome::kScanGone : Outcome::kRefused);
  }
  // A scan that a stop cut short is not known to lack a record.
  ScanRecord cut = Converted("z.spm", "z.img", 0, 0);
  cut.outcome = Outcome::kInterrupted;
  JudgeByManifest(recorded, cut, w);
  EXPECT_FALSE(cut.unrecorded);
}

// Which recorded scans fall under an audit's roots, by the path that the root gives them.
TEST(Manifest, ScansUnderTheRootsOfAnAudit) {
  const std::string w = WorkingFolder() + "/w";
  const std::string scan = ResolvedPath("in/x/b.spm", w);
  struct Case {
    std::string root;
    bool recursive;
    std::optional<std::string> shown;
  };
  const Case cases[] = {
      {"in/x", false, "in/x/b.spm"},        {"in/x/", false, "in/x/b.spm"},
      {"in", false, std::nullopt},          {"in", true, "in/x/b.spm"},
      {"in/x/b.spm", false, "in/x/b.spm"},  {"in/xy", true, std::nullopt},
      {"in/x/b.spm/c", true, std::nullopt}, {".", true, "in/x/b.spm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::optional<std::string> shown =
        UnderRoot(scan, ResolvedPath(c.root, w), c.root, c.recursive);
    ASSERT_EQ(shown.has_value(), c.shown.has_value());
    if (shown) {
      EXPECT_EQ(ResolvedPath(*shown, w), ResolvedPath(*c.shown, w));
    }
  }
}

// The verdict of --verify weighed against the record of its image.
TEST(Manifest, VerdictsWeighedAgainstTheRecord) {
  // A record without its image's hash names no image that can be checked.
  ScanRecord unhashed = Converted("c.spm", "c.img", 3, 4);
  unhashed.imageSha256.reset();
  const RecordedImages recorded =
      ParseManifest("{\"run\":{}}\n" + JsonRecord(Converted("a.spm", "a.img", 1, 2)) +
                    "\nnot json\n" + JsonRecord(unhashed) + "\n");
  ASSERT_EQ(recorded.size(), 1u);
  const std::string was = Sha256Text(DigestOf(1));
  const std::string now = Sha256Text(DigestOf(8));
  const std::string image = Sha256Text(DigestOf(2));
  const std::string other = Sha256Text(DigestOf(9));
  struct Case {
    const char* name;
    ScanRecord record;  // as --verify found it
    Outcome outcome;
    std::string reason;
  };
  auto found = [](Outcome outcome, std::uint8_t scan, std::uint8_t img, std::string reason = "") {
    ScanRecord record = Converted("a.spm", "a.img", scan, img);
    record.outcome = outcome;
    record.reason = std::move(reason);
    return record;
  };
  ScanRecord gone = found(Outcome::kMissing, 8, 0);
  gone.imageSha256.reset();
  ScanRecord elsewhere = found(Outcome::kMatches, 8, 9);
  elsewhere.scan = "b.spm";
  ScanRecord longer = found(Outcome::kMatches, 1, 2);
  longer.bytes = 537;
  const Case cases[] = {
      {"right", found(Outcome::kMatches, 1, 2), Outcome::kMatches, ""},
      {"an image that matches its scan but not its record", found(Outcome::kMatches, 1, 9),
       Outcome::kDiffers,
       "differs from the image its conversion wrote: SHA-256 " + image + ", now " + other},
      {"a changed scan whose image is the old one", found(Outcome::kDiffers, 8, 2, "differs: x"),
       Outcome::kScanChanged,
       "scan changed since its conversion: SHA-256 " + was + ", now " + now +
           "; its image is the one its conversion wrote; against the image that the scan gives "
           "now, it differs: x"},
      {"a changed scan whose image matches it", found(Outcome::kMatches, 8, 9),
       Outcome::kScanChanged,
       "scan changed since its conversion: SHA-256 " + was + ", now " + now +
           "; its image is not the one its conversion wrote (SHA-256 " + image + ", now " + other +
           "); it matches the image that the scan gives now"},
      {"a scan of another size", longer, Outcome::kScanChanged,
       "scan changed since its conversion: SHA-256 " + was + ", now " + was +
           " (536 bytes, now 537); its image is the one its conversion wrote; it matches the "
           "image that the scan gives now"},
      {"an image that differs from its intact scan", found(Outcome::kDiffers, 1, 9, "differs: x"),
       Outcome::kDiffers, "differs: x"},
      {"a changed scan whose image is missing", gone, Outcome::kScanChanged,
       "scan changed since its conversion: SHA-256 " + was + ", now " + now + "; it is missing"},
      {"another scan into the image", elsewhere, Outcome::kMatches, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRecord record = c.record;
    JudgeByManifest(recorded, record);
    EXPECT_EQ(record.outcome, c.outcome);
    EXPECT_EQ(record.reason, c.reason);
  }
}

// The manifest joins the crash sweep: a batch's steps for one image written alone (the manifest
// started anew over an earlier run's, which names the older image; the conversion, with its own
// flushes; the record; the flush at the end) stopped at every call, then every state that a power
// loss could leave of each file. Whatever survives, each record left in either file names the
// image as it is on the disk, whole, with that hash.
class ManifestCrashSweep : public SweepTest {
 protected:
  static std::string HashOf(const std::vector<std::uint8_t>& bytes) {
    platform::Sha256Hasher hasher;
    hasher.Update(bytes.data(), bytes.size());
    return Sha256Text(*hasher.Finish());
  }

  void PrepareAll() const {
    Prepare();
    auto put = [](const std::string& path, const std::string& text) {
      PutFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    // An earlier run's record of the older image, whose hashes are those of the files then.
    std::string record;
    std::string sums;
    if (imageExists) {
      record = "{\"scan\":" + JsonString(scan) + ",\"image\":" + JsonString(img) +
               ",\"scanSha256\":\"" + HashOf(scanBytes) + "\",\"imageSha256\":\"" +
               HashOf(oldImage) + "\"}\n";
      sums = Sha256SumLine(HashOf(oldImage), img);
    }
    put(manifest, "{\"run\":{}}\n" + record);
    put(ChecksumPath(manifest), sums);
  }

  void Run() const {
    ManifestWriter writer;
    ASSERT_FALSE(writer.Open(manifest, false, "{\"run\":{}}"));
    ConversionSetup control;
    control.image.keepScanTime = true;
    control.run.takeHashes = true;
    Conversion conversion = ConvertScanFile(scan.c_str(), img.c_str(), control);
    ASSERT_FALSE(conversion.failure);
    ScanRecord record;
    record.scan = scan;
    record.image = img;
    record.scanSha256 = conversion.scanSha256;
    record.imageSha256 = conversion.imageSha256;
    record.imageBytes = conversion.imageBytes;
    writer.Add(record);
    ASSERT_FALSE(writer.Flush());
  }

  // The hash that each state of |path| that may survive names the image with, from its records.
  std::vector<std::string> HashesNamed(const layer::FileLayer& layer, const std::string& path,
                                       bool sums) const {
    std::vector<std::optional<std::vector<std::uint8_t>>> states;
    if (auto written = layer.written().find(path); written != layer.written().end()) {
      states = layer::SurvivingStates(written->second);
    }
    if (std::filesystem::exists(path)) states.push_back(GetFile(path));
    std::vector<std::string> hashes;
    for (const auto& state : states) {
      if (!state) continue;
      const std::string text(state->begin(), state->end());
      if (!sums) {
        for (const auto& [image, recorded] : ParseManifest(text)) {
          if (image == img) hashes.push_back(recorded.imageSha256);
        }
        continue;
      }
      // A cut last line is no record.
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
           at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (Sha256SumPath(line) == img) hashes.push_back(line.substr(line[0] == '\\', 64));
      }
    }
    return hashes;
  }

  const std::string manifest = dir / "run.jsonl";
};

TEST_P(ManifestCrashSweep, EveryRecordLeftNamesTheImageOnTheDisk) {
  // A first run waits for the clock to pass the new scan's times; the runs counted don't.
  ASSERT_FALSE(ConvertScanFile(scan.c_str(), img.c_str()).failure);
  layer::FileLayer layer;
  PrepareAll();
  layer.Arm(0, layer::Fault::kCrash);
  Run();
  const std::size_t calls = layer.calls().size();
  // A finished run's record is on the disk: every state that may survive holds it.
  for (bool sums : {false, true}) {
    const std::vector<std::string> named =
        HashesNamed(layer, sums ? ChecksumPath(manifest) : manifest, sums);
    EXPECT_FALSE(named.empty());
    for (const std::string& hash : named) EXPECT_EQ(hash, HashOf(newImage));
  }

  int records = 0;
  for (std::size_t k = 1; k <= calls; ++k) {
    PrepareAll();
    layer.Arm(static_cast<int>(k), layer::Fault::kCrash);
    SCOPED_TRACE(testing::Message() << "stopped at call " << k << " of " << calls);
    EXPECT_THROW(Run(), layer::CrashHere);
    // What the image may be now, crashed or after a power loss.
    std::vector<std::optional<std::vector<std::uint8_t>>> images;
    if (auto written = layer.written().find(img); written != layer.written().end()) {
      images = layer::SurvivingStates(written->second);
    }
    images.push_back(std::filesystem::exists(img) ? std::optional(GetFile(img)) : std::nullopt);
    for (bool sums : {false, true}) {
      for (const std::string& hash :
           HashesNamed(layer, sums ? ChecksumPath(manifest) : manifest, sums)) {
        ++records;
        for (const auto& image : images) {
          EXPECT_TRUE(image && HashOf(*image) == hash)
              << (sums ? "the checksum file" : "the manifest") << " names an image that "
              << (image ? "is not whole" : "is gone");
        }
      }
    }
  }
  EXPECT_GT(records, 0);
}

INSTANTIATE_TEST_SUITE_P(Image, ManifestCrashSweep,
                         testing::Combine(testing::Bool(), testing::Bool()), SweepName);

}  // namespace
