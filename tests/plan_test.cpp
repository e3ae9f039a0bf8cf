// Unit tests of the plan: files by identity and by name, collisions, shards, --update and previews.

#include "batch/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "batch/scan_list.h"

namespace fs = std::filesystem;

namespace {

// What the listing would find at |name|: the regular file |id| of |size| bytes, or for an id of 0
// no file there.
FileFacts FactsOf(const std::string& name, std::uint64_t id, std::uint64_t size) {
  FileFacts facts;
  if (id == 0) {
    // A missing file has no id to compare, so only this key can tell that two paths are one.
    // Normalizing makes the spellings meet: "./a.img" and "a.img" both give "/abs/a.img". A file
    // that exists leaves the key empty and is matched by its id alone.
    facts.nameKey = (fs::path("/abs") / name).lexically_normal().string();  // as PathKey would
  } else {
    facts.info.kind = platform::Kind::kRegular;
    // The first part is the same 1 that the tests use for the standard streams and for previews,
    // so two identities are equal exactly when their second numbers are. The tests reuse a number
    // on purpose to make two paths one file.
    facts.info.id = {1, id};
    facts.info.bytes = size;
    // Scans, images and previews all start with the same time, which counts as new enough for
    // --update. A test that needs an older or newer file sets the time itself afterwards.
    facts.info.modified = 1000;
  }
  return facts;
}

// A listed scan for the plan: |scan| with its image |image|; a file id of 0 means no file there.
ListedScan Scan(std::string scan, std::uint64_t scanId, std::string image, std::uint64_t imageId,
                std::uint64_t bytes = 100) {
  ListedScan listed;
  listed.scan = std::move(scan);
  listed.image = std::move(image);
  // The facts are built from the members because the parameters were moved from just above and no
  // longer hold the names.
  listed.scanFacts = FactsOf(listed.scan, scanId, bytes);
  listed.imageFacts = FactsOf(listed.image, imageId, 284);
  return listed;
}

// What the plan does with each scan, as "scan -> image: convert" or "...: refused (why)".
std::vector<std::string> Steps(const std::vector<PlannedScan>& plan) {
  std::vector<std::string> steps;
  for (const PlannedScan& p : plan) {
    std::string step = p.scan + " -> " + p.image + ": ";
    // Whatever is neither kConvert nor kUpToDate is printed as refused, so a value added to Step
    // would show up here as a refusal and needs a branch of its own.
    step += p.step == Step::kConvert    ? "convert"
            : p.step == Step::kUpToDate ? "up to date"
                                        : "refused (" + p.refusal + ")";
    steps.push_back(step);
  }
  return steps;
}

// Each row gives ids that make some paths one file and the steps expected for them. The first row
// is listed as b, a but expected as a, b, because the plan comes back in the order of the scans'
// names, not in that of the arguments.
TEST(Plan, KnowsFilesByIdentityWhereTheyExistAndByNameWhereNot) {
  struct Case {
    const char* what;
    std::vector<ListedScan> listed;
    std::vector<std::string> steps;
  };
  // "First name" in these rows means first in byte order. "./a.spm" comes before "a.spm" and
  // "in/sub/../sub/a.spm" before "in/sub/a.spm", since '.' sorts before 'a', so that spelling is
  // the one the plan keeps. In the row of "x" and "x.img" both ids are 0, so the match is made by
  // the key "/abs/x.img" alone.
  const Case cases[] = {
      {"two scans, two images",
       {Scan("b.spm", 2, "b.img", 0), Scan("a.spm", 1, "a.img", 0)},
       {"a.spm -> a.img: convert", "b.spm -> b.img: convert"}},
      {"an image that is a hard link of another scan",
       {Scan("a.spm", 1, "a.img", 2), Scan("z.spm", 2, "z.img", 0)},
       {"a.spm -> a.img: refused (its image a.img is the scan z.spm)", "z.spm -> z.img: convert"}},
      {"an image that is a link to its own scan",
       {Scan("a.spm", 1, "a.img", 1)},
       {"a.spm -> a.img: refused (its image a.img is the scan a.spm)"}},
      {"an image named like a scan of the list that does not exist yet",
       {Scan("x", 0, "x.img", 0), Scan("x.img", 0, "x.img.img", 0)},
       {"x -> x.img: refused (its image x.img is the scan x.img)", "x.img -> x.img.img: convert"}},
      {"two image paths that are one file",
       {Scan("a.spm", 1, "a.img", 5), Scan("b.spm", 2, "b.img", 5), Scan("c.spm", 3, "c.img", 0)},
       {"a.spm -> a.img: refused (its image a.img is also the image of b.spm)",
        "b.spm -> b.img: refused (its image b.img is also the image of a.spm)",
        "c.spm -> c.img: convert"}},
      {"two names of one image not there yet",
       {Scan("a.spm", 1, "out/x.img", 0), Scan("b.spm", 2, "out/x.img", 0)},
       {"a.spm -> out/x.img: refused (its image out/x.img is also the image of b.spm)",
        "b.spm -> out/x.img: refused (its image out/x.img is also the image of a.spm)"}},
      {"one scan by two names, one image: converted once, under the first name",
       {Scan("./a.spm", 1, "./a.img", 0), Scan("a.spm", 1, "a.img", 0)},
       {"./a.spm -> ./a.img: convert"}},
      {"one scan by two names, two images: both made",
       {Scan("z.spm", 1, "z.img", 0), Scan("0.spm", 1, "0.img", 0)},
       {"0.spm -> 0.img: convert", "z.spm -> z.img: convert"}},
      {"one scan by two names into one existing image",
       {Scan("in/sub/a.spm", 1, "out/a.img", 9), Scan("in/sub/../sub/a.spm", 1, "out/a.img", 9)},
       {"in/sub/../sub/a.spm -> out/a.img: convert"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Steps(PlanBatch(c.listed, {})), c.steps);
    // The order of the arguments changes nothing.
    std::vector<ListedScan> reversed(c.listed.rbegin(), c.listed.rend());
    // The texts of the refusals are compared too, so the other scan that a refusal names, and the
    // spelling kept for a scan listed twice, must not depend on which came first.
    EXPECT_EQ(Steps(PlanBatch(reversed, {})), c.steps);
  }
}

TEST(Plan, AScanThatIsAStandardStreamIsRefused) {
  PlanOptions options;
  // These ids are those of b.spm and c.spm below: each stream refuses the one scan it is, while
  // a.spm and d.spm, with ids 1 and 4, match neither and are still converted.
  options.standardOutput = platform::FileId{1, 2};
  options.standardError = platform::FileId{1, 3};
  EXPECT_EQ(
      Steps(PlanBatch({Scan("a.spm", 1, "a.img", 0), Scan("b.spm", 2, "b.img", 0),
                       Scan("c.spm", 3, "c.img", 0), Scan("d.spm", 4, "d.img", 0)},
                      options)),
      (std::vector<std::string>{
          "a.spm -> a.img: convert", "b.spm -> b.img: refused (standard output is the scan file)",
          "c.spm -> c.img: refused (standard error is the scan file)", "d.spm -> d.img: convert"}));
}

// The plan is in name order, so entries 0 and 2 are a.spm and c.spm, which share id 1, and entry 1
// is b.spm with id 2. Both of the shared file's scans stay in the plan because their images
// differ.
TEST(Plan, ScansOfOneFileShareANumberAndNothingElseDoes) {
  std::vector<PlannedScan> plan = PlanBatch(
      {Scan("a.spm", 1, "a.img", 0), Scan("b.spm", 2, "b.img", 0), Scan("c.spm", 1, "c.img", 0)},
      {});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].file, plan[2].file);
  EXPECT_NE(plan[0].file, plan[1].file);
}

// a.spm and b.spm both want x.img. If the list were cut into shards first, the two could land in
// different shards, neither would see the other, and both would write x.img.
TEST(Plan, CollisionsAreFoundOverTheWholeListBeforeTheShard) {
  const std::vector<ListedScan> listed = {
      Scan("a.spm", 1, "x.img", 0), Scan("b.spm", 2, "x.img", 0), Scan("c.spm", 3, "c.img", 0)};
  std::vector<std::string> all;
  // Shards are numbered from 1 to shardCount, not from 0.
  for (int k = 1; k <= 2; ++k) {
    for (const std::string& step : Steps(PlanBatch(listed, {.shardIndex = k, .shardCount = 2})))
      all.push_back(step);
  }
  // The steps were gathered shard by shard, while the whole plan is in name order, so they are
  // sorted before the two are compared. For these names the order of the step texts is the order
  // of the scans.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, Steps(PlanBatch(listed, {})));  // every scan once, refused by whichever shard
}

TEST(Plan, UpdateKeepsACompleteImageNotOlderThanItsScan) {
  struct Case {
    std::int64_t scanTime;
    std::int64_t imageTime;
    // The rows leave out the flags that are false, so these defaults are part of what a row says:
    // the fourth has a newer image but no complete, and must be converted.
    bool complete = false;
    bool check = false;
    Step expected;
  };
  const Case cases[] = {
      {.scanTime = 1000,
       .imageTime = 1000,
       .complete = true,
       .expected = Step::kUpToDate},  // the time a batch gives its image
      {.scanTime = 1000, .imageTime = 2000, .complete = true, .expected = Step::kUpToDate},
      {.scanTime = 1001,
       .imageTime = 1000,
       .complete = true,
       .expected = Step::kConvert},  // the scan was written after it was read
      {.scanTime = 1000,
       .imageTime = 2000,
       .expected = Step::kConvert},  // an interrupted or foreign file
      {.scanTime = 1000,
       .imageTime = 1000,
       .complete = true,
       .check = true,
       .expected = Step::kConvert},  // --check decides nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scanTime << " " << c.imageTime << " " << c.complete);
    // Ids 1 and 2 say that both files exist and are different ones, so no refusal can hide the
    // decision on times that is tested here.
    ListedScan listed = Scan("a.spm", 1, "a.img", 2);
    listed.scanFacts.info.modified = c.scanTime;
    listed.imageFacts.info.modified = c.imageTime;
    // Left unset, completeImage says that the file at the image's path is not a finished image,
    // and then its time does not help it.
    if (c.complete) listed.imageFacts.completeImage = std::pair<std::int16_t, std::int16_t>{3, 4};
    std::vector<PlannedScan> plan = PlanBatch({listed}, {.update = true, .check = c.check});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].step, c.expected);
    // An image that is kept is not made again, so its dimensions must come from what the listing
    // found in it: the 3 and 4 set above.
    if (c.expected == Step::kUpToDate) {
      EXPECT_EQ(plan[0].dimensions, (std::pair<std::int16_t, std::int16_t>{3, 4}));
    }
  }
  // Without --update an image is always made anew.
  ListedScan listed = Scan("a.spm", 1, "a.img", 2);
  // Scan and image both have the time 1000 and the image is complete, which under --update would
  // be kUpToDate, as in the first row above. Only the missing option makes this a conversion.
  listed.imageFacts.completeImage = std::pair<std::int16_t, std::int16_t>{3, 4};
  EXPECT_EQ(PlanBatch({listed}, {}).at(0).step, Step::kConvert);
}

TEST(Plan, APreviewIsDueForEachImageMadeAndForARightOneWhosePreviewIsNotCurrent) {
  struct Case {
    const char* name;
    bool update = false, verify = false;
    bool previewThere = false, signature = false;
    // Every row sets this, but where previewThere is false the value is not used, since no file
    // info is filled in.
    std::int64_t previewTime;  // the image's time is 2000
    Step step;
    bool due;
  };
  const Case cases[] = {
      {.name = "converted",
       .previewThere = true,
       .signature = true,
       .previewTime = 5000,
       .step = Step::kConvert,
       .due = true},
      {.name = "up to date, current",
       .update = true,
       .previewThere = true,
       .signature = true,
       .previewTime = 2000,
       .step = Step::kUpToDate},
      {.name = "up to date, missing",
       .update = true,
       .previewTime = 0,
       .step = Step::kUpToDate,
       .due = true},
      {.name = "up to date, older",
       .update = true,
       .previewThere = true,
       .signature = true,
       .previewTime = 1999,
       .step = Step::kUpToDate,
       .due = true},
      {.name = "up to date, interrupted",
       .update = true,
       .previewThere = true,
       .previewTime = 3000,
       .step = Step::kUpToDate,
       .due = true},
      {.name = "verified, current",
       .verify = true,
       .previewThere = true,
       .signature = true,
       .previewTime = 2500,
       .step = Step::kConvert},
      {.name = "verified, missing",
       .verify = true,
       .previewTime = 0,
       .step = Step::kConvert,
       .due = true},
      {.name = "verified, older",
       .verify = true,
       .previewThere = true,
       .signature = true,
       .previewTime = 10,
       .step = Step::kConvert,
       .due = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedScan listed = Scan("a.spm", 1, "a.img", 2);
    listed.scanFacts.info.modified = 1000;
    listed.imageFacts.info.modified = 2000;
    // A complete image of time 2000 with a scan of time 1000 is up to date whenever update is set,
    // so within the rows of one mode only the preview's own state decides whether it is due.
    listed.imageFacts.completeImage = std::pair<std::int16_t, std::int16_t>{3, 4};
    listed.preview = "a.png";
    if (c.previewThere) {
      // Id 3 differs from the scan's 1 and the image's 2, so the preview is a file of its own and
      // is not refused.
      listed.previewFacts.info = {platform::Kind::kRegular, {1, 3}, 50, c.previewTime};
    } else {
      listed.previewFacts.nameKey = "/abs/a.png";
    }
    // The signature is set apart from presence and time because all three must hold. The
    // interrupted row has a preview of time 3000, newer than the image, and is still due for want
    // of a signature. With one, a time of 2000, equal to the image's, is enough, and 1999 is not.
    listed.previewFacts.pngSignature = c.signature;
    PlanOptions options;
    options.update = c.update;
    options.verify = c.verify;
    std::vector<PlannedScan> plan = PlanBatch({listed}, options);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].step, c.step);
    // An empty preview in the plan means that none is to be made for this scan.
    EXPECT_EQ(plan[0].preview, c.due ? "a.png" : "");
  }
  // A preview that is a scan of the batch refuses the scan whose preview it is.
  ListedScan a = Scan("a.spm", 1, "a.img", 2);
  ListedScan b = Scan("a.png", 3, "a.png.img", 4);
  a.preview = "a.png";
  // The facts are copied from b's scan, so the preview carries the id 3 of that very file.
  a.previewFacts = b.scanFacts;
  std::vector<PlannedScan> plan = PlanBatch({a, b}, {});
  ASSERT_EQ(plan.size(), 2u);
  // "a.png" sorts before "a.spm", so the refused scan is entry 1 and the scan that its preview
  // collides with is entry 0, which is converted all the same.
  EXPECT_EQ(plan[1].step, Step::kRefused);
  EXPECT_EQ(plan[1].refusal, "its preview a.png is the scan a.png");
  EXPECT_EQ(plan[0].step, Step::kConvert);
}

// |listed| with its PNG |preview|; a file id of 0 means no file there.
ListedScan WithPreview(ListedScan listed, std::string preview, std::uint64_t id) {
  listed.preview = std::move(preview);
  listed.previewFacts = FactsOf(listed.preview, id, 50);
  // A preview that exists gets its signature here, and its time of 1000 equals the image's, so it
  // counts as current. In these cases only its identity can cause a refusal.
  listed.previewFacts.pngSignature = id != 0;
  return listed;
}

// A PNG takes part in the identities of the plan as an image does: one that is a scan, an image
// or another scan's PNG refuses its scan in every mode, before anything is written.
TEST(Plan, APreviewThatIsAnotherFileOfTheBatchRefusesItsScan) {
  struct Case {
    const char* what;
    std::vector<ListedScan> listed;
    std::vector<std::string> steps;
  };
  // The last number of each WithPreview is the preview's id, and the row turns on which other id
  // it repeats: 5 is b.img, 2 is its own a.img, 7 is shared by two previews and 4 is b.spm. In the
  // row with x.png both ids are 0, so the names have to match.
  const Case cases[] = {
      {"each its own",
       {WithPreview(Scan("a.spm", 1, "a.img", 2), "a.png", 3),
        WithPreview(Scan("b.spm", 4, "b.img", 5), "b.png", 0)},
       {"a.spm -> a.img: convert", "b.spm -> b.img: convert"}},
      {"a link to another scan's image",
       {WithPreview(Scan("a.spm", 1, "a.img", 2), "a.png", 5),
        WithPreview(Scan("b.spm", 4, "b.img", 5), "b.png", 0)},
       {"a.spm -> a.img: refused (its preview a.png is the image b.img)",
        "b.spm -> b.img: convert"}},
      {"a link to its own image",
       {WithPreview(Scan("a.spm", 1, "a.img", 2), "a.png", 2)},
       {"a.spm -> a.img: refused (its preview a.png is the image a.img)"}},
      {"named as another scan's image, neither there yet",
       {WithPreview(Scan("a.spm", 1, "a.img", 0), "x.png", 0), Scan("b.spm", 4, "x.png", 0)},
       {"a.spm -> a.img: refused (its preview x.png is the image x.png)",
        "b.spm -> x.png: convert"}},
      {"a link to another scan's PNG",
       {WithPreview(Scan("a.spm", 1, "a.img", 2), "a.png", 7),
        WithPreview(Scan("b.spm", 4, "b.img", 5), "b.png", 7),
        WithPreview(Scan("c.spm", 8, "c.img", 9), "c.png", 0)},
       {"a.spm -> a.img: refused (its preview a.png is also the preview of b.spm)",
        "b.spm -> b.img: refused (its preview b.png is also the preview of a.spm)",
        "c.spm -> c.img: convert"}},
      {"a link to a scan",
       {WithPreview(Scan("a.spm", 1, "a.img", 2), "a.png", 4), Scan("b.spm", 4, "b.img", 5)},
       {"a.spm -> a.img: refused (its preview a.png is the scan b.spm)",
        "b.spm -> b.img: convert"}},
      {"one scan by two names, one image: its PNG is its own",
       {WithPreview(Scan("./a.spm", 1, "./a.img", 2), "./a.png", 3),
        WithPreview(Scan("a.spm", 1, "a.img", 2), "a.png", 3)},
       {"./a.spm -> ./a.img: convert"}},
  };
  // The scans refused, of the steps of a plan.
  auto refusals = [](std::vector<std::string> steps) {
    // Only refusals can be compared between modes: a scan converted in the plain plan may be up to
    // date under --update. The steps are taken by value, so the row's own expectation is left
    // whole for the next mode.
    std::erase_if(steps, [](const std::string& step) {
      return step.find(": refused (") == std::string::npos;
    });
    return steps;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Steps(PlanBatch(c.listed, {})), c.steps);
    // Under --update every image there is complete and as new as its scan; under --verify every
    // PNG is current: the refusals stand.
    std::vector<ListedScan> listed = c.listed;
    for (ListedScan& scan : listed) {
      // An image with id 0 has no file, so it is not marked complete and its scan is still one to
      // convert.
      if (scan.imageFacts.info.kind == platform::Kind::kRegular) {
        scan.imageFacts.completeImage = std::pair<std::int16_t, std::int16_t>{3, 4};
      }
    }
    for (const PlanOptions& options : {PlanOptions{.update = true}, PlanOptions{.verify = true}}) {
      SCOPED_TRACE(options.update ? "--update" : "--verify");
      EXPECT_EQ(refusals(Steps(PlanBatch(listed, options))), refusals(c.steps));
      std::vector<ListedScan> reversed(listed.rbegin(), listed.rend());
      EXPECT_EQ(refusals(Steps(PlanBatch(reversed, options))), refusals(c.steps));
    }
  }
}

TEST(Plan, CostIsTheScanSizeOrTheLargestAStreamCanBe) {
  ListedScan stream = Scan("fifo", 1, "fifo.img", 0);
  stream.scanFacts.info.kind = platform::Kind::kStream;
  // A stream has no size to tell beforehand, so the 0 here must not be taken as its cost. The plan
  // is expected to use kLargestScan for it and to leave bytes unset.
  stream.scanFacts.info.bytes = 0;
  std::vector<PlannedScan> plan =
      PlanBatch({Scan("a.spm", 2, "a.img", 0, 4096), stream, Scan("m.spm", 0, "m.img", 0)}, {});
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].cost, 4096u);
  EXPECT_EQ(plan[0].bytes, 4096u);
  EXPECT_EQ(plan[1].cost, kLargestScan);
  EXPECT_FALSE(plan[1].bytes);
  // The default of 100 bytes in Scan does not count here: for an id of 0, FactsOf sets only the
  // name key and drops the size.
  EXPECT_EQ(plan[2].cost, 0u);  // missing: it fails at its open
}

// A watch's scans of passes before are in the checks of collisions, and are not planned again.
TEST(Plan, EarlierScansCollideButAreNotPlanned) {
  struct Case {
    const char* what;
    std::vector<ListedScan> listed;
    std::vector<ListedScan> earlier;
    // Only scans of listed can appear in these steps, even when an earlier scan is what refuses
    // one of them.
    std::vector<std::string> steps;
  } cases[] = {
      {"no earlier scan", {Scan("b.spm", 2, "x.img", 0)}, {}, {"b.spm -> x.img: convert"}},
      {"an earlier scan of another image",
       {Scan("b.spm", 2, "x.img", 0)},
       {Scan("a.spm", 1, "y.img", 0)},
       {"b.spm -> x.img: convert"}},
      {"an earlier scan of the same image",
       {Scan("b.spm", 2, "x.img", 0)},
       {Scan("a.spm", 1, "x.img", 0)},
       {"b.spm -> x.img: refused (its image x.img is also the image of a.spm)"}},
      {"an earlier scan that is the same file, under a name before",
       {Scan("b.spm", 1, "x.img", 0)},
       {Scan("a.spm", 1, "x.img", 0)},
       {}},
      {"an earlier scan that is the same file, under a name after",
       {Scan("a.spm", 1, "x.img", 0)},
       {Scan("b.spm", 1, "x.img", 0)},
       {"a.spm -> x.img: convert"}},
  };
  // The last two rows differ only in which name is the earlier one. Of two names for one file and
  // one image, the first in byte order stands. If that is the earlier a.spm, the new b.spm is
  // dropped and nothing is left to plan; if the new scan is a.spm, it is converted although b.spm
  // came in a pass before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Steps(PlanBatch(c.listed, {}, c.earlier)), c.steps);
  }
}

// Each scan of an image that several share names one other: the first names the next, the rest
// the first.
TEST(Plan, ThreeScansOfOneImageEachNameTheFirstOtherThanThemselves) {
  // The images do not exist, so x.img is matched by its key, and the three ids keep the scans from
  // being taken for one file under several names, which would be converted once instead of
  // refused.
  EXPECT_EQ(Steps(PlanBatch({Scan("a.spm", 1, "x.img", 0), Scan("b.spm", 2, "x.img", 0),
                             Scan("c.spm", 3, "x.img", 0)},
                            {})),
            (std::vector<std::string>{
                "a.spm -> x.img: refused (its image x.img is also the image of b.spm)",
                "b.spm -> x.img: refused (its image x.img is also the image of a.spm)",
                "c.spm -> x.img: refused (its image x.img is also the image of a.spm)"}));
}

}  // namespace
