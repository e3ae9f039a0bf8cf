// Unit tests of the texts of a batch: the progress line, the records, the summary and the page.

#include "batch/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>

#include "batch/array_task.h"
#include "batch/report_page.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "tests/file_layer.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(Report, ProgressLineFitsItsWidthAndKeepsTheEndOfTheFile) {
  Progress p{3, 10, 3 << 20, 10 << 20, 2.0, "a/very/long/folder/name/of/scans/x0001.spm"};
  std::string line = ProgressLine(p, 200);
  EXPECT_EQ(
      line,
      "3/10  30% 3.0/10.0 MiB 1.5 MiB/s 0:05 left a/very/long/folder/name/of/scans/x0001.spm");
  for (std::size_t width : {79u, 60u, 50u, 20u}) {
    SCOPED_TRACE(width);
    std::string narrow = ProgressLine(p, width);
    EXPECT_LE(narrow.size(), width);
    if (width >= 60) {
      EXPECT_TRUE(narrow.ends_with(" ...cans/x0001.spm") || width > 60) << narrow;
    }
  }
  Progress starting{0, 1000, 0, 5ull << 30, 0, ""};
  EXPECT_EQ(ProgressLine(starting, 79), "0/1000   0% 0.0/5.0 GiB 0.0 B/s -:-- left");
  Progress nothing{0, 0, 0, 0, 1, ""};
  EXPECT_EQ(ProgressLine(nothing, 79), "0/0 100% 0.0/0.0 B 0.0 B/s -:-- left");
}

TEST(Report, JsonStringEscapesAndKeepsValidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.spm", "\"plain.spm\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\x01", "\"line\\nnext\\ttab\\u0001\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // an overlong '/'
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(JsonString(text), json) << text;
}

TEST(Report, RecordsCarryEveryField) {
  ScanRecord converted{
      "a.spm", "a.img", Outcome::kConverted, "", std::pair<std::int16_t, std::int16_t>{3, -4},
      536,     1.5};
  EXPECT_EQ(JsonRecord(converted),
            "{\"scan\":\"a.spm\",\"image\":\"a.img\",\"status\":\"converted\",\"reason\":null,"
            "\"dimensions\":[3,-4],\"bytes\":536,\"milliseconds\":1.500}");
  ScanRecord failed{"b.spm", "b.img", Outcome::kFailed, "can't open the scan file: x"};
  EXPECT_EQ(JsonRecord(failed),
            "{\"scan\":\"b.spm\",\"image\":\"b.img\",\"status\":\"failed\",\"reason\":"
            "\"can't open the scan file: x\",\"code\":\"other\",\"dimensions\":null,"
            "\"bytes\":null,\"milliseconds\":0.000}");
  ScanRecord checked{"c.spm",
                     "c.img",
                     Outcome::kWouldConvert,
                     "",
                     std::pair<std::int16_t, std::int16_t>{2, 2},
                     520,
                     0,
                     ImageFigures{2, 2, 520, 530, 1, 4095, 10, 20, 30, -40}};
  EXPECT_EQ(CheckLine(checked),
            "c.spm: 2 x 2, the header promises 520 bytes, the file has 530; shifted samples 1 to "
            "4095; extent1 10, extent2 20, valueExtent 30, valueTop -40");
  EXPECT_TRUE(JsonRecord(checked).ends_with(
      ",\"promisedBytes\":520,\"fileBytes\":530,\"minimum\":1,\"maximum\":4095,\"extent1\":10,"
      "\"extent2\":20,\"valueExtent\":30,\"valueTop\":-40,\"outsideRange\":0,\"flat\":false}"));
  ScanRecord refused{"d.spm", "d.img", Outcome::kWouldBeRefused, "the file has 3 bytes"};
  EXPECT_EQ(CheckLine(refused), "d.spm: would be refused: the file has 3 bytes");
}

// Digests counting up from 0, 1, ...: each byte's place shows in its text.
Sha256 DigestFrom(std::uint8_t first) {
  Sha256 digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(first + i);
  return digest;
}

constexpr char kDigest0[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr char kDigestE0[] = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// A file time |seconds| and |eighths| of a second after 1970, in the unit of the file layer.
std::int64_t FileTimeAt(std::int64_t seconds, std::int64_t eighths = 0) {
  const std::int64_t perSecond = platform::FileTimeUnitsPerSecond();
  // The file time of 1970 itself, found from a time of now (Windows' 0 is in 1601).
  const std::int64_t now = platform::FileClockNow();
  const std::int64_t epoch = now - platform::UnixNanosecondsOf(now) / (1000000000 / perSecond);
  return epoch + seconds * perSecond + eighths * perSecond / 8;
}

TEST(Report, RecordsCarryTheFilesHashesAndTheScansTime) {
  EXPECT_EQ(Sha256Text(DigestFrom(0)), kDigest0);
  EXPECT_EQ(Sha256Text(DigestFrom(0xE0)), kDigestE0);
  const std::pair<std::int64_t, const char*> times[] = {
      {FileTimeAt(0), "1970-01-01T00:00:00.000000000Z"},
      {FileTimeAt(1798935154, 1), "2027-01-03T00:12:34.125000000Z"},
      {FileTimeAt(951868799, 7), "2000-02-29T23:59:59.875000000Z"},
      {FileTimeAt(-1, 4), "1969-12-31T23:59:59.500000000Z"},
  };
  for (const auto& [time, text] : times) EXPECT_EQ(FileTimeText(time), text);

  ScanRecord converted{"a.spm", "a.img", Outcome::kConverted};
  converted.scanSha256 = DigestFrom(0);
  converted.imageSha256 = DigestFrom(0xE0);
  converted.imageBytes = 296;
  converted.scanModified = FileTimeAt(1798935154, 1);
  EXPECT_TRUE(JsonRecord(converted).ends_with(
      std::string(",\"milliseconds\":0.000,\"scanModified\":\"2027-01-03T00:12:34.125000000Z\","
                  "\"scanSha256\":\"") +
      kDigest0 + "\",\"imageBytes\":296,\"imageSha256\":\"" + kDigestE0 + "\"}"))
      << JsonRecord(converted);
}

TEST(Report, NamesWithControlCharactersAreQuotedForATerminal) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.spm", "a.spm"},
      {"dir/\xc3\x85ngstr\xc3\xb6m.spm", "dir/\xc3\x85ngstr\xc3\xb6m.spm"},  // UTF-8 as it is
      {"a\033[2Jb.spm", "$'a\\033[2Jb.spm'"},
      {"a\rb", "$'a\\rb'"},
      {"new\nline", "$'new\\nline'"},
      {"it's\t\\", "$'it\\'s\\t\\\\'"},
      {"del\x7f", "$'del\\177'"},
      {"it's", "it's"},  // nothing to hide: shown as it is
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(TerminalName(name), shown) << name;
  EXPECT_EQ(TerminalText("can't open a\033b: x"), "can't open a?b: x");
  // The progress line and the failures listed at the end show names the same way.
  Progress progress{0, 1, 0, 10, 0, "x\033y.spm"};
  EXPECT_TRUE(ProgressLine(progress, 200).ends_with(" $'x\\033y.spm'"));
  EXPECT_EQ(SummaryLines({0, 0, 1}, {"x\ry"}, Task::kConvert)[0], "failed: $'x\\ry'");
}

// The first twenty failures are listed, then how many more there are, where there are more.
TEST(Report, SummaryListsTheFirstTwentyFailuresThenCounts) {
  const struct {
    int failures;
    std::vector<std::string> last;  // the lines after the twentieth failure
  } cases[] = {
      {25, {"and 5 more", "100 scans: 70 converted, 5 up to date, 25 failed"}},
      {20, {"95 scans: 70 converted, 5 up to date, 20 failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    std::vector<std::string> failed;
    for (int i = 0; i < c.failures; ++i)
      failed.push_back(std::string("s").append(std::to_string(i)) + ".spm");
    std::vector<std::string> lines =
        SummaryLines({70, 5, static_cast<std::size_t>(c.failures)}, failed, Task::kConvert);
    ASSERT_EQ(lines.size(), 20 + c.last.size());
    EXPECT_EQ(lines[0], "failed: s0.spm");
    EXPECT_EQ(lines[19], "failed: s19.spm");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 20, lines.end()), c.last);
  }
  EXPECT_EQ(SummaryLines({3, 0, 1}, {"x"}, Task::kCheck),
            (std::vector<std::string>{"would be refused: x",
                                      "4 scans: 3 would convert, 1 would be refused"}));
  EXPECT_EQ(SummaryLines({}, {}, Task::kConvert),
            (std::vector<std::string>{"0 scans: 0 converted, 0 up to date, 0 failed"}));
  // A batch whose listing found no scan says so, whatever its task.
  for (Task task : {Task::kConvert, Task::kCheck, Task::kVerify}) {
    EXPECT_EQ(SummaryLines({}, {}, task, std::nullopt, true),
              (std::vector<std::string>{"0 scans: no scan found"}));
  }
  EXPECT_EQ(SummaryLines({0, 1, 0}, {}, Task::kConvert, std::nullopt, true),
            (std::vector<std::string>{"1 scan: 0 converted, 1 up to date, 0 failed"}));
  EXPECT_EQ(SummaryLines({1, 0, 0}, {}, Task::kConvert),
            (std::vector<std::string>{"1 scan: 1 converted, 0 up to date, 0 failed"}));
  EXPECT_EQ(SummaryLines({0, 0, 1}, {"x"}, Task::kCheck),
            (std::vector<std::string>{"would be refused: x",
                                      "1 scan: 0 would convert, 1 would be refused"}));
  // A shard that --shard auto found comes first; one given by hand is not shown.
  EXPECT_EQ(
      SummaryLines({1, 0, 1}, {"x"}, Task::kConvert, ArrayShard{3, 16, "SLURM_ARRAY_TASK_ID"}),
      (std::vector<std::string>{"shard 3/16 from SLURM_ARRAY_TASK_ID", "failed: x",
                                "2 scans: 1 converted, 0 up to date, 1 failed"}));
  EXPECT_EQ(SummaryLines({0, 0, 0}, {}, Task::kCheck, ArrayShard{1, 2, "JOB_COMPLETION_INDEX"}),
            (std::vector<std::string>{"shard 1/2 from JOB_COMPLETION_INDEX",
                                      "0 scans: 0 would convert, 0 would be refused"}));
  EXPECT_EQ(JsonSummary({2, 1, 1}, Task::kConvert, true),
            "{\"summary\":{\"scans\":4,\"converted\":2,\"upToDate\":1,\"failed\":1,"
            "\"interrupted\":true,\"outcomes\":{\"converted\":2,\"up to date\":1,\"failed\":1,"
            "\"interrupted\":0,\"not started\":0},\"outsideRange\":0,\"flat\":0}}");
}

TEST(Report, VerifyLinesAndSummarySayEachResult) {
  struct Case {
    Outcome outcome;
    const char* reason;
    const char* line;
  };
  const Case cases[] = {
      {Outcome::kMatches, "", "a\033.spm: matches"},
      {Outcome::kDiffers, "differs: valueTop 60, expected 61",
       "a\033.spm: differs: valueTop 60, "
       "expected 61"},
      {Outcome::kDiffers, "longer than its image by 4 bytes",
       "a\033.spm: longer than its image by 4 bytes"},
      {Outcome::kDiffers, "incomplete", "a\033.spm: incomplete"},
      {Outcome::kMissing, "", "a\033.spm: missing"},
      {Outcome::kRefused, "can't open\n x", "a\033.spm: refused: can't open? x"},
  };
  for (const Case& c : cases) {
    ScanRecord record;
    record.scan = "a\033.spm";
    record.outcome = c.outcome;
    record.reason = c.reason;
    std::string line = VerifyLine(record);
    EXPECT_EQ(line.substr(line.find(':')),
              std::string(c.line).substr(std::string(c.line).find(':')));
    EXPECT_TRUE(line.starts_with("$'a\\033.spm': ")) << line;
  }
  Counts counts;
  counts.matches = 3;
  counts.differ = 4;
  counts.missing = 1;
  counts.failed = 2;
  EXPECT_EQ(SummaryLines(counts, {"x"}, Task::kVerify),
            (std::vector<std::string>{"does not match: x",
                                      "10 scans: 3 match, 4 differ, 1 missing, 2 refused"}));
  EXPECT_EQ(JsonSummary(counts, Task::kVerify, false),
            "{\"summary\":{\"scans\":10,\"matches\":3,\"differ\":4,\"missing\":1,"
            "\"refused\":2,\"interrupted\":false,\"outcomes\":{\"matches\":3,\"differs\":4,"
            "\"missing\":1,\"refused\":2,\"interrupted\":0,\"not started\":0}}}");
}

// The tally of a record of each scan, with its outcome.
Tally TallyOf(const std::vector<std::pair<const char*, Outcome>>& outcomes) {
  Tally tally;
  for (auto [scan, outcome] : outcomes) {
    ScanRecord record;
    record.scan = scan;
    record.outcome = outcome;
    record.reason = outcome == Outcome::kInterrupted ? "interrupted" : "";
    tally.Add(record);
  }
  return tally;
}

// A repair says what it did of each scan, and counts its failures apart from its refusals.
TEST(Report, RepairLinesAndSummarySayEachResult) {
  Tally tally = TallyOf({{"a", Outcome::kMatches},
                         {"b", Outcome::kRepaired},
                         {"c", Outcome::kRepaired},
                         {"d", Outcome::kRefused}});
  EXPECT_EQ(
      SummaryLines(tally.counts(), tally.FailedScans(), Task::kRepair),
      (std::vector<std::string>{"does not match: d", "4 scans: 1 match, 2 repaired, 1 refused"}));
  EXPECT_EQ(ExitStatus(tally.counts(), false, false), 1);
  ScanRecord failed;
  failed.scan = "e";
  failed.outcome = Outcome::kFailed;
  failed.reason = "can't create the folder out: File exists";
  tally.Add(failed);
  EXPECT_EQ(SummaryLine(tally.counts(), Task::kRepair),
            "5 scans: 1 match, 2 repaired, 1 failed, 1 refused");
  EXPECT_EQ(JsonSummary(tally.counts(), Task::kRepair, false),
            "{\"summary\":{\"scans\":5,\"matches\":1,\"repaired\":2,\"failed\":1,"
            "\"refused\":1,\"interrupted\":false,\"outcomes\":{\"matches\":1,\"repaired\":2,"
            "\"failed\":1,\"refused\":1,\"interrupted\":0,\"not started\":0}}}");
  EXPECT_EQ(VerifyLine(failed), "e: failed: can't create the folder out: File exists");
  ScanRecord repaired;
  repaired.scan = "b";
  repaired.outcome = Outcome::kRepaired;
  EXPECT_EQ(VerifyLine(repaired), "b: repaired");
  EXPECT_EQ(StatusName(Outcome::kRepaired), std::string("repaired"));
  // Only matches and repairs leave a clean status.
  Tally clean;
  clean.Add(repaired);
  EXPECT_EQ(ExitStatus(clean.counts(), false, false), 0);
  EXPECT_EQ(SummaryLine(clean.counts(), Task::kRepair), "1 scan: 0 match, 1 repaired, 0 refused");
}

// A watch records a scan again each time it changes: the summary counts each scan's last outcome,
// and lists the failed in the order of their last records.
TEST(Report, TallyCountsTheLastOutcomeOfEachScan) {
  auto record = [](const char* scan, Outcome outcome, const char* image = nullptr) {
    ScanRecord r;
    r.scan = scan;
    r.image = image ? image : std::string(scan) + ".img";
    r.outcome = outcome;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<ScanRecord> records;
    Counts counts;
    std::vector<std::string> failed;
  } cases[] = {
      {"none", {}, {}, {}},
      {"one of each",
       {record("a", Outcome::kConverted), record("b", Outcome::kFailed),
        record("c", Outcome::kUpToDate)},
       {.converted = 1, .upToDate = 1, .failed = 1},
       {"b"}},
      {"failed, then converted",
       {record("a", Outcome::kFailed), record("a", Outcome::kConverted)},
       {.converted = 1},
       {}},
      {"converted, then failed: listed where it failed last",
       {record("a", Outcome::kConverted), record("b", Outcome::kFailed),
        record("a", Outcome::kFailed)},
       {.failed = 2},
       {"b", "a"}},
      {"failed twice: listed once",
       {record("a", Outcome::kFailed), record("b", Outcome::kFailed),
        record("a", Outcome::kFailed)},
       {.failed = 2},
       {"b", "a"}},
      {"one scan into two images: two scans",
       {record("a", Outcome::kConverted, "x.img"), record("a", Outcome::kFailed, "y.img")},
       {.converted = 1, .failed = 1},
       {"a"}},
      {"--check and --verify",
       {record("a", Outcome::kWouldConvert), record("b", Outcome::kWouldBeRefused),
        record("c", Outcome::kMatches), record("d", Outcome::kDiffers),
        record("e", Outcome::kMissing), record("f", Outcome::kRefused)},
       {.converted = 1, .failed = 2, .matches = 1, .differ = 1, .missing = 1},
       {"b", "d", "e", "f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tally tally;
    for (const ScanRecord& r : c.records) tally.Add(r);
    const Counts& counts = tally.counts();
    EXPECT_EQ(std::tie(counts.converted, counts.upToDate, counts.failed, counts.matches,
                       counts.differ, counts.missing),
              std::tie(c.counts.converted, c.counts.upToDate, c.counts.failed, c.counts.matches,
                       c.counts.differ, c.counts.missing));
    EXPECT_EQ(tally.FailedScans(), c.failed);
  }
  Tally tally;
  tally.Add(record("a", Outcome::kFailed));
  tally.Add(record("a", Outcome::kUpToDate));
  EXPECT_EQ(tally.LastOutcome("a", "a.img"), Outcome::kUpToDate);
  EXPECT_EQ(tally.LastOutcome("a", "b.img"), std::nullopt);
  EXPECT_EQ(tally.LastOutcome("b", "b.img"), std::nullopt);
}

TEST(Report, ExitStatusIs130WhenInterruptedThenOneForAnythingWrong) {
  struct Case {
    Counts counts;
    bool interrupted;
    bool problems;
    int status;
  } cases[] = {
      {{}, false, false, 0},
      {{.converted = 3, .upToDate = 2, .matches = 4}, false, false, 0},
      {{.converted = 3, .failed = 1}, false, false, 1},
      {{.matches = 3, .differ = 1}, false, false, 1},
      {{.matches = 3, .missing = 1}, false, false, 1},
      {{.converted = 3}, false, true, 1},
      {{}, true, false, 130},
      {{.converted = 3, .failed = 1}, true, true, 130},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitStatus(c.counts, c.interrupted, c.problems), c.status)
        << c.counts.converted << " " << c.counts.failed << " " << c.counts.differ << " "
        << c.counts.missing << " " << c.interrupted << " " << c.problems;
  }
}

TEST(ReportPage, EscapesEveryNameAndEmbedsTheThumbnails) {
  EXPECT_EQ(HtmlText("<script>&\"'x"), "&lt;script&gt;&amp;&quot;&#39;x");
  EXPECT_EQ(HtmlText("caf\xC3\xA9 \xFF\xC3"), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(HtmlText(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  const std::pair<const char*, const char*> base64[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : base64) {
    std::string text = plain;
    EXPECT_EQ(Base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
              coded);
  }
  ScanRecord good;
  good.scan = "b<i>.spm";
  good.outcome = Outcome::kMatches;
  good.dimensions = std::pair<std::int16_t, std::int16_t>{3, 4};
  good.figures = ImageFigures{};
  good.thumbnail = {1, 2, 3};
  ScanRecord bad;
  bad.scan = "a\033</h3><script>.spm";
  bad.outcome = Outcome::kDiffers;
  bad.reason = "differs: <b>";
  Counts counts;
  counts.matches = counts.differ = 1;
  std::string page = ReportPage({good, bad}, counts, Task::kVerify, false);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(page.find("http"), std::string::npos);  // nothing from outside
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("$&#39;a\\033&lt;/h3&gt;&lt;script&gt;.spm&#39;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));  // the page's own, once
  EXPECT_NE(page.find("src=\"data:image/png;base64,AQID\""), std::string::npos);
  EXPECT_NE(page.find(">2 scans: 1 match, 1 differ, 0 missing, 0 refused</p>"), std::string::npos);
  // Failures first: the one that differs is listed before the grid names either.
  EXPECT_LT(page.find("id=\"failures\""), page.find("id=\"grid\""));
  EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
}

// The page says when its run began (UTC), by which version, and from which command, each word
// quoted as a shell reads it back.
TEST(ReportPage, SaysWhenByWhatAndFromWhichCommandItsRunWasMade) {
  using namespace std::chrono;
  EXPECT_EQ(IsoTime(sys_days{year{2027} / 1 / 2} + 22h + 31min + 20s + 999ms),
            "2027-01-02T22:31:20Z");
  EXPECT_EQ(IsoTime(sys_days{year{2024} / 2 / 29}), "2024-02-29T00:00:00Z");
  EXPECT_EQ(IsoTime(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s), "1999-12-31T23:59:59Z");
  EXPECT_EQ(ShellWords({"quelbex-batch", "-o", "out/x_1.5", "a b", "it's", "$(rm)", "x\ny", ""}),
            "quelbex-batch -o out/x_1.5 'a b' 'it'\\''s' '$(rm)' $'x\\ny' ''");
  PageOrigin origin{.folder = ".",
                    .started = "2027-01-02T22:31:20Z",
                    .version = "9.8.7",
                    .command = {"quelbex-batch", "--report", "<b>.html", "in"}};
  std::string page = ReportPage({}, Counts{}, Task::kConvert, false, origin);
  EXPECT_NE(page.find("\n<p class=\"made\" id=\"made\">Run started 2027-01-02T22:31:20Z by "
                      "quelbex-batch 9.8.7</p>\n"),
            std::string::npos);
  EXPECT_NE(page.find("\n<p class=\"command\" id=\"command\">Command: <code>quelbex-batch --report "
                      "&#39;&lt;b&gt;.html&#39; in</code></p>\n"),
            std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

// Each card shows its image's path, linked where the image is there, and its PNG where one was
// made: relative links from the page's folder, every byte of a name that is not plain text
// escaped.
// Each card shows the hashes that were taken, in short, the whole in a title.
TEST(ReportPage, ShowsEachFilesHashInShortAndWhole) {
  ScanRecord both{"a.spm", "a.img", Outcome::kConverted};
  both.scanSha256 = DigestFrom(0);
  both.imageSha256 = DigestFrom(0xE0);
  ScanRecord missing{"b.spm", "b.img", Outcome::kMissing};
  missing.scanSha256 = DigestFrom(0xE0);
  ScanRecord none{"c.spm", "c.img", Outcome::kFailed, "can't open the scan file"};
  std::string page = ReportPage({both, missing, none}, Counts{}, Task::kVerify, false);
  auto card = [&page](const char* scan) {
    std::size_t at = page.find("<article class=\"scan\" data-name=\"" + std::string(scan));
    EXPECT_NE(at, std::string::npos) << scan;
    return page.substr(at, page.find("</article>", at) - at);
  };
  auto row = [](const char* name, const char* digest) {
    return "<dt>" + std::string(name) + "</dt><dd><code title=\"" + digest + "\">" +
           std::string(digest, kShortSha256Digits) + "</code></dd>";
  };
  EXPECT_NE(card("a.spm").find("<dl class=\"figures hashes\">" + row("scan SHA-256", kDigest0) +
                               row("image SHA-256", kDigestE0) + "</dl>"),
            std::string::npos)
      << card("a.spm");
  EXPECT_NE(card("b.spm").find(row("scan SHA-256", kDigestE0) + "</dl>"), std::string::npos);
  EXPECT_EQ(card("b.spm").find("image SHA-256"), std::string::npos);
  EXPECT_EQ(card("c.spm").find("hashes"), std::string::npos);
}

TEST(ReportPage, LinksEachImageAndItsPngFromThePagesFolder) {
  const fs::path root = fs::absolute("linked");
  const std::string in = platform::TextOf(root / "in") + "/";
  EXPECT_EQ(LinkTo(in + "a b#?%.img", platform::TextOf(root / "pages")),
            "../in/a%20b%23%3F%25.img");
  EXPECT_EQ(LinkTo(in + "x.img", platform::TextOf(root)), "in/x.img");
  EXPECT_EQ(LinkTo("javascript:alert(1).img", "."), "javascript%3Aalert%281%29.img");
  EXPECT_EQ(LinkTo("caf\xC3\xA9\".img", "."), "caf%C3%A9%22.img");

  ScanRecord converted;
  converted.scan = in + "a b.spm";
  converted.image = in + "a b.img";
  converted.preview = in + "a b.png";
  ScanRecord failed;
  failed.scan = in + "c.spm";
  failed.image = in + "c.img";
  failed.preview = in + "c.png";
  failed.outcome = Outcome::kFailed;
  failed.reason = "short";
  // An image that differs is linked, but not the PNG, which is of the scan's own image.
  ScanRecord differs = converted;
  differs.scan = in + "d.spm";
  differs.image = in + "d.img";
  differs.preview = in + "d.png";
  differs.outcome = Outcome::kDiffers;
  ScanRecord hostile = converted;
  hostile.scan = in + "\"><script>.spm";
  hostile.image = in + "\"><script>.img";
  hostile.preview.clear();
  Counts counts;
  counts.converted = 2;
  counts.failed = 1;
  PageOrigin origin{.folder = platform::TextOf(root)};
  std::string page =
      ReportPage({converted, failed, hostile, differs}, counts, Task::kConvert, false, origin);
  EXPECT_NE(page.find("<a href=\"in/a%20b.img\"><span class=\"name\">" + HtmlText(in) +
                      "a b.img</span></a>"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"in/a%20b.png\">PNG</a>"), std::string::npos);
  // A failed scan's image is named, not linked: there is none.
  EXPECT_NE(page.find(">" + HtmlText(in) + "c.img<"), std::string::npos);
  EXPECT_EQ(page.find("in/c.img\""), std::string::npos);
  EXPECT_EQ(page.find("in/c.png\""), std::string::npos);
  EXPECT_NE(page.find("<a href=\"in/d.img\">"), std::string::npos);
  EXPECT_EQ(page.find("in/d.png\""), std::string::npos);
  EXPECT_NE(page.find("<a href=\"in/%22%3E%3Cscript%3E.img\"><span class=\"name\">" + HtmlText(in) +
                      "&quot;&gt;&lt;script&gt;.img</span></a>"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), page.rfind("<script>"));  // the page's own, once
  EXPECT_EQ(std::count(page.begin(), page.end(), '\0'), 0);
}

// A scan whose image does not show it as it is gets an amber mark on its card and a place in the
// list of what is not right: the samples that wrap, counted, or a flat scan. One up to date was
// not read again, so nothing is said of it.
TEST(ReportPage, MarksTheScansWhoseImageDoesNotShowThemAsTheyAre) {
  auto record = [](const char* scan, std::uint64_t outside, bool flat, Outcome outcome) {
    ScanRecord r;
    r.scan = scan;
    r.image = "x.img";
    r.outcome = outcome;
    r.dimensions = std::pair<std::int16_t, std::int16_t>{2, 2};
    r.figures = ImageFigures{.outsideRange = outside, .flat = flat};
    return r;
  };
  std::vector<ScanRecord> records = {
      record("a.spm", 3, false, Outcome::kConverted),
      record("b.spm", 1, false, Outcome::kConverted),
      record("c.spm", 4, true, Outcome::kWouldConvert),
      record("d.spm", 0, false, Outcome::kConverted),
      record("e.spm", 2, true, Outcome::kUpToDate),
  };
  Counts counts;
  counts.converted = 4;
  std::string page = ReportPage(records, counts, Task::kConvert, false);
  const std::string marks[] = {"3 samples outside -2047 to 2048", "1 sample outside -2047 to 2048",
                               "flat: the image is all zeros"};
  for (const std::string& mark : marks) {
    SCOPED_TRACE(mark);
    // On the card, and in the list.
    std::size_t first = page.find("<span class=\"mark\">" + mark + "</span>");
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(first, page.find("id=\"grid\""));
    std::size_t card = page.find("<p class=\"mark\">" + mark + "</p>");
    ASSERT_NE(card, std::string::npos);
    EXPECT_GT(card, page.find("id=\"grid\""));
  }
  EXPECT_NE(page.find("<h2>Not right (3)</h2>"), std::string::npos);
  EXPECT_EQ(page.find("4 samples"), std::string::npos);  // a flat scan's wrap says no more
  EXPECT_EQ(page.find("2 samples"), std::string::npos);
  EXPECT_NE(page.find("class=\"scan marked\" data-name=\"a.spm\""), std::string::npos);
  EXPECT_NE(page.find("class=\"scan\" data-name=\"d.spm\""), std::string::npos);
}

// The page is written as editors write a document: a fault at any call of its write, or a crash
// there, leaves the old page whole or the new one, and a failure leaves no other file beside it.
TEST(ReportPage, AFaultAtEachCallOfItsWriteLeavesTheOldPageOrTheNewOne) {
  const std::string text = "<!DOCTYPE html>\n<p>the new page</p>\n" + std::string(5000, 'x');
  const std::vector<std::uint8_t> fresh(text.begin(), text.end());
  const std::vector<std::uint8_t> old = {'<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E', '>', 'o'};
  // Every file in |dir|, by name.
  auto names = [](const TempDir& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(platform::PathOf(dir / "")))
      found.push_back(platform::TextOf(entry.path().filename()));
    return found;
  };
  for (bool oldPage : {true, false}) {
    SCOPED_TRACE(oldPage ? "over an old page" : "a new page");
    std::size_t calls = 0;
    {
      TempDir dir;
      if (oldPage) PutFile(dir / "page.html", old);
      layer::FileLayer layer;
      layer.Arm(0, layer::Fault::kFail);
      ASSERT_FALSE(WriteReportPage(dir / "page.html", text));
      EXPECT_EQ(GetFile(dir / "page.html"), fresh);
      EXPECT_EQ(names(dir), std::vector<std::string>{"page.html"});
      calls = layer.calls().size();
      // The new file is flushed before it takes the page's name, and the folder after.
      const std::vector<layer::Record>& records = layer.records();
      auto at = [&records](layer::Call call) {
        return static_cast<std::size_t>(
            std::find_if(records.begin(), records.end(),
                         [call](const layer::Record& r) { return r.call == call; }) -
            records.begin());
      };
      EXPECT_LT(at(layer::Call::kWrite), at(layer::Call::kFlush));
      EXPECT_LT(at(layer::Call::kFlush), at(layer::Call::kReplace));
      EXPECT_LT(at(layer::Call::kReplace), at(layer::Call::kFlushFolder));
      EXPECT_EQ(records.at(at(layer::Call::kFlushFolder)).path, dir / "page.html");
      // A new name beside the page, hidden as editors hide theirs.
      const std::string made = records.at(at(layer::Call::kOpen)).path;
      EXPECT_EQ(platform::PathOf(made).parent_path(),
                platform::PathOf(dir / "page.html").parent_path());
      EXPECT_TRUE(platform::TextOf(platform::PathOf(made).filename()).starts_with(".page.html."))
          << made;
    }
    for (layer::Fault fault :
         {layer::Fault::kFail, layer::Fault::kShort, layer::Fault::kStop, layer::Fault::kCrash}) {
      for (std::size_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(fault) << " at call " << k);
        TempDir dir;
        if (oldPage) PutFile(dir / "page.html", old);
        std::optional<Failure> failure;
        bool crashed = false;
        {
          layer::FileLayer layer;
          layer.Arm(static_cast<int>(k), fault);
          try {
            failure = WriteReportPage(dir / "page.html", text);
          } catch (const layer::CrashHere&) {
            crashed = true;
          }
          if (!crashed && fault != layer::Fault::kCrash && failure) {
            EXPECT_EQ(failure->what.find("image"), std::string::npos) << failure->what;
          }
        }
        const bool there = std::filesystem::exists(platform::PathOf(dir / "page.html"));
        if (there) {
          std::vector<std::uint8_t> now = GetFile(dir / "page.html");
          EXPECT_TRUE(now == fresh || (oldPage && now == old));
        }
        if (crashed) continue;
        if (!failure) {
          EXPECT_EQ(GetFile(dir / "page.html"), fresh);
          continue;
        }
        // Once the new page is in place, only its name may not be durable yet.
        if (failure->what.starts_with("can't flush the page's folder: ")) {
          EXPECT_EQ(GetFile(dir / "page.html"), fresh);
          continue;
        }
        EXPECT_EQ(there, oldPage);
        if (oldPage) {
          EXPECT_EQ(GetFile(dir / "page.html"), old);
          EXPECT_TRUE(failure->what.ends_with("; the old page is left as it was")) << failure->what;
        }
        EXPECT_EQ(names(dir),
                  oldPage ? std::vector<std::string>{"page.html"} : std::vector<std::string>{});
      }
    }
  }
}

// A file that another program puts at the new page's name first is left alone: another name
// serves.
TEST(ReportPage, AFileAtItsNewNameIsLeftAlone) {
  TempDir dir;
  layer::FileLayer layer;
  std::string planted;
  layer.BeforeFault([&layer, &planted] {
    planted = layer.records().back().path;
    PutFile(planted, {'t', 'h', 'e', 'i', 'r', 's'});
  });
  layer.Arm(1, layer::Fault::kNone);
  ASSERT_FALSE(WriteReportPage(dir / "page.html", "<!DOCTYPE html>"));
  ASSERT_TRUE(layer.fired());
  EXPECT_EQ(GetFile(planted), (std::vector<std::uint8_t>{'t', 'h', 'e', 'i', 'r', 's'}));
  const std::string page = "<!DOCTYPE html>";
  EXPECT_EQ(GetFile(dir / "page.html"), std::vector<std::uint8_t>(page.begin(), page.end()));
}

// Where the page can't be written, the line names the page and says why.
TEST(ReportPage, AFailedWriteSaysSoOfThePage) {
  TempDir dir;
  PutFile(dir / "page.html", {'o', 'l', 'd'});
  const std::pair<layer::Call, std::string> cases[] = {
      {layer::Call::kOpen, "can't create file"},
      {layer::Call::kWrite, "can't write the page"},
      {layer::Call::kFlush, "can't flush the page"},
      {layer::Call::kReplace, "can't create file"},
  };
  for (const auto& [call, what] : cases) {
    SCOPED_TRACE(layer::NameOf(call));
    layer::FileLayer layer;
    layer.Arm(0, layer::Fault::kFail);
    ASSERT_FALSE(WriteReportPage(dir / "page.html", "<!DOCTYPE html>"));
    const std::vector<layer::Call> calls = layer.calls();
    const int k = static_cast<int>(std::find(calls.begin(), calls.end(), call) - calls.begin()) + 1;
    layer.Arm(k, layer::Fault::kFail);
    std::optional<Failure> failure = WriteReportPage(dir / "page.html", "<!DOCTYPE html>");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->path, dir / "page.html");
    EXPECT_EQ(failure->what,
              what + ": " + platform::DescribeError(5) + "; the old page is left as it was");
  }
  layer::FileLayer layer;
  layer.Arm(0, layer::Fault::kFail);
  ASSERT_FALSE(WriteReportPage(dir / "page.html", "<!DOCTYPE html>"));
  const int folderFlush = static_cast<int>(layer.calls().size());
  layer.Arm(folderFlush, layer::Fault::kFail);
  std::optional<Failure> failure = WriteReportPage(dir / "page.html", "<!DOCTYPE html>");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->what, "can't flush the page's folder: " + platform::DescribeError(5));
}

}  // namespace

// An interruption is an outcome of its own: counted apart from the failures, never listed as one,
// and said so in every task's lines, with the scans never started.
TEST(Report, InterruptedScansAndThoseNeverStartedAreCountedApart) {
  Tally tally =
      TallyOf({{"a", Outcome::kConverted}, {"b", Outcome::kInterrupted}, {"c", Outcome::kFailed}});
  Counts counts = tally.counts();
  EXPECT_EQ(std::tie(counts.converted, counts.failed, counts.interrupted),
            std::tuple(std::size_t{1}, std::size_t{1}, std::size_t{1}));
  EXPECT_EQ(tally.FailedScans(), std::vector<std::string>{"c"});
  counts.notStarted = 2;
  struct Case {
    Task task;
    const char* line;
  } cases[] = {
      {Task::kConvert,
       "5 scans: 1 converted, 0 up to date, 1 failed, 1 interrupted, 2 not started"},
      {Task::kCheck, "5 scans: 1 would convert, 1 would be refused, 1 interrupted, 2 not started"},
      {Task::kVerify,
       "5 scans: 0 match, 0 differ, 0 missing, 1 refused, 1 interrupted, 2 not started"},
  };
  for (const Case& c : cases) EXPECT_EQ(SummaryLine(counts, c.task), c.line);
  EXPECT_EQ(JsonSummary(counts, Task::kConvert, true),
            "{\"summary\":{\"scans\":5,\"converted\":1,\"upToDate\":0,\"failed\":1,"
            "\"interrupted\":true,\"outcomes\":{\"converted\":1,\"up to date\":0,\"failed\":1,"
            "\"interrupted\":1,\"not started\":2},\"outsideRange\":0,\"flat\":0}}");
  // Without either, the line is the one that scripts have always read.
  EXPECT_EQ(SummaryLine({2, 1, 0}, Task::kConvert), "3 scans: 2 converted, 1 up to date, 0 failed");

  ScanRecord interrupted;
  interrupted.scan = "b.spm";
  interrupted.outcome = Outcome::kInterrupted;
  interrupted.reason = "interrupted; the incomplete image was removed";
  interrupted.code = FailureCode::kInterrupted;
  EXPECT_EQ(CheckLine(interrupted), "b.spm: interrupted");
  EXPECT_EQ(VerifyLine(interrupted), "b.spm: interrupted");
  EXPECT_EQ(JsonRecord(interrupted),
            "{\"scan\":\"b.spm\",\"image\":\"\",\"status\":\"interrupted\",\"reason\":"
            "\"interrupted; the incomplete image was removed\",\"code\":\"interrupted\","
            "\"dimensions\":null,\"bytes\":null,\"milliseconds\":0.000}");
}

// A converted scan whose image does not show it as it is says so in its record, and the summary
// counts it among the converted.
TEST(Report, WarningsAreInTheRecordAndCountedInTheSummary) {
  ImageFigures wraps{.dim1 = 2, .dim2 = 2, .outsideRange = 3};
  ImageFigures flat{.dim1 = 2, .dim2 = 2, .minimum = 9, .maximum = 9, .flat = true};
  auto record = [](const char* scan, Outcome outcome, const ImageFigures& figures, bool warned) {
    ScanRecord r;
    r.scan = scan;
    r.outcome = outcome;
    r.figures = figures;
    if (warned) r.warnings = {"what it hides"};
    return r;
  };
  ScanRecord warned = record("a.spm", Outcome::kConverted, wraps, true);
  // With the figures of the conversion, as every record whose figures are known.
  EXPECT_TRUE(JsonRecord(warned).ends_with(
      "\"milliseconds\":0.000,\"minimum\":0,\"maximum\":0,\"extent1\":0,\"extent2\":0,"
      "\"valueExtent\":0,\"valueTop\":0,\"outsideRange\":3,\"flat\":false,\"warnings\":[\"what "
      "it hides\"]}"))
      << JsonRecord(warned);
  EXPECT_EQ(JsonRecord(record("a.spm", Outcome::kConverted, wraps, false)).find("flat"),
            std::string::npos);

  Tally tally;
  tally.Add(warned);
  tally.Add(record("b.spm", Outcome::kConverted, flat, true));
  tally.Add(record("c.spm", Outcome::kConverted, ImageFigures{}, false));
  EXPECT_EQ(SummaryLine(tally.counts(), Task::kConvert),
            "3 scans: 3 converted, 1 of them with samples outside the range, 1 of them flat, 0 up "
            "to date, 0 failed");
  // Converted again without a warning, or failed: its warning no longer counts.
  tally.Add(record("a.spm", Outcome::kConverted, ImageFigures{}, false));
  tally.Add(record("b.spm", Outcome::kFailed, flat, false));
  EXPECT_EQ(SummaryLine(tally.counts(), Task::kConvert),
            "3 scans: 2 converted, 0 up to date, 1 failed");

  ScanRecord checked = record("c.spm", Outcome::kWouldConvert, wraps, true);
  checked.check = wraps;
  checked.dimensions = std::pair<std::int16_t, std::int16_t>{2, 2};
  EXPECT_TRUE(CheckLine(checked).ends_with("valueTop 0; 3 samples outside -2047 to 2048"));
  checked.check->outsideRange = 1;
  EXPECT_TRUE(CheckLine(checked).ends_with("valueTop 0; 1 sample outside -2047 to 2048"));
  // The check's figures carry the count once.
  const std::string json = JsonRecord(checked);
  EXPECT_EQ(json.find("\"outsideRange\":1"), json.rfind("\"outsideRange\""));
}

// Each failure's record names its kind, by the one table of names.
TEST(Report, AFailureCarriesItsCode) {
  for (const auto& [code, name] : kFailureCodes) {
    ScanRecord record;
    record.scan = "a.spm";
    record.outcome = Outcome::kFailed;
    record.reason = "why";
    record.code = code;
    EXPECT_NE(JsonRecord(record).find(",\"code\":\"" + std::string(name) + "\","),
              std::string::npos)
        << name;
    EXPECT_EQ(FailureCodeName(code), name);
  }
  ScanRecord converted;
  EXPECT_EQ(JsonRecord(converted).find("code"), std::string::npos);
}

TEST(Report, AScanStillBeingWrittenIsIncompleteInAWatchAndFailedInABatch) {
  // (The names as strings: MinGW's GCC 12 warns wrongly about copies from a char pointer here.)
  auto record = [](const std::string& scan, Outcome outcome,
                   FailureCode code = FailureCode::kOther) {
    ScanRecord r;
    r.scan = scan;
    r.image = scan + ".img";
    r.outcome = outcome;
    r.code = code;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<ScanRecord> records;
    std::size_t batchFailed, watchFailed, watchIncomplete;
  } cases[] = {
      {"short", {record("a", Outcome::kFailed, FailureCode::kShortScan)}, 1, 0, 1},
      {"changed while read",
       {record("a", Outcome::kFailed, FailureCode::kChangedWhileRead)},
       1,
       0,
       1},
      {"another refusal", {record("a", Outcome::kFailed, FailureCode::kHeaderRefused)}, 1, 1, 0},
      {"short, then converted",
       {record("a", Outcome::kFailed, FailureCode::kShortScan), record("a", Outcome::kConverted)},
       0,
       0,
       0},
      {"converted, then short",
       {record("a", Outcome::kConverted), record("a", Outcome::kFailed, FailureCode::kShortScan)},
       1,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tally batch;
    Tally watch(true);
    for (const ScanRecord& r : c.records) {
      batch.Add(r);
      watch.Add(r);
    }
    EXPECT_EQ(
        std::tuple(batch.counts().failed, batch.counts().incomplete, batch.FailedScans().size()),
        std::tuple(c.batchFailed, std::size_t{0}, c.batchFailed));
    EXPECT_EQ(
        std::tuple(watch.counts().failed, watch.counts().incomplete, watch.FailedScans().size()),
        std::tuple(c.watchFailed, c.watchIncomplete, c.watchFailed));
    EXPECT_EQ(watch.counts().total(), batch.counts().total());
  }
  EXPECT_EQ(SummaryLine({.converted = 1, .incomplete = 2}, Task::kConvert),
            "3 scans: 1 converted, 0 up to date, 0 failed, 2 incomplete");
  EXPECT_EQ(SummaryLine({.converted = 1}, Task::kConvert),
            "1 scan: 1 converted, 0 up to date, 0 failed");
}

TEST(Report, EachScansLineSaysItsOutcomeImageAndTime) {
  auto record = [](Outcome outcome) {
    ScanRecord r;
    r.scan = "in/a.spm";
    r.image = "out/a.img";
    r.outcome = outcome;
    r.milliseconds = 35.4;
    return r;
  };
  EXPECT_EQ(ScanLine(record(Outcome::kConverted)), "in/a.spm: converted to out/a.img in 35 ms");
  EXPECT_EQ(ScanLine(record(Outcome::kConverted)), ConvertedLine(record(Outcome::kConverted)));
  EXPECT_EQ(ScanLine(record(Outcome::kFailed)), "in/a.spm: failed (out/a.img) in 35 ms");
  EXPECT_EQ(ScanLine(record(Outcome::kUpToDate)), "in/a.spm: up to date (out/a.img) in 35 ms");
  EXPECT_EQ(ScanLine(record(Outcome::kMatches)), "in/a.spm: matches (out/a.img) in 35 ms");
}
