// The texts of quelbex-batch, in the order of this file: the names of the outcomes; names and text
// for a terminal; the progress line; the lines of --check, --verify and a watch; the JSON records;
// the tally of the records; the summary, as lines and as JSON, from one list of each task's
// outcomes.

#include "batch/report.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "platform/file.h"

namespace {

constexpr std::size_t kFailuresListed = 20;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char line[256];
  int length = std::snprintf(line, sizeof line, format, args...);
  return std::string(line, static_cast<std::size_t>(std::clamp(length, 0, 255)));
}

struct Unit {
  double size;
  const char* name;
};

Unit UnitFor(double bytes) {
  if (bytes >= 1024.0 * 1024 * 1024) return {1024.0 * 1024 * 1024, "GiB"};
  if (bytes >= 1024.0 * 1024) return {1024.0 * 1024, "MiB"};
  if (bytes >= 1024.0) return {1024.0, "KiB"};
  return {1, "B"};
}

std::string Duration(double seconds) {
  auto whole = static_cast<std::uint64_t>(seconds + 0.5);
  if (whole >= 3600) {
    return Format("%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / 3600, whole / 60 % 60,
                  whole % 60);
  }
  return Format("%" PRIu64 ":%02" PRIu64, whole / 60, whole % 60);
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

}  // namespace

const char* StatusName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kConverted: return "converted";
    case Outcome::kUpToDate: return "up to date";
    case Outcome::kFailed: return "failed";
    case Outcome::kInterrupted: return "interrupted";
    case Outcome::kWouldConvert: return "would convert";
    case Outcome::kWouldBeRefused: return "would be refused";
    case Outcome::kMatches: return "matches";
    case Outcome::kDiffers: return "differs";
    case Outcome::kMissing: return "missing";
    case Outcome::kRefused: return "refused";
    case Outcome::kExcluded: return "excluded";
    case Outcome::kRepaired: return "repaired";
    case Outcome::kScanChanged: return "scan changed since its conversion";
    case Outcome::kScanGone: return "scan missing since its conversion";
  }
  return "";
}

bool IsFailure(Outcome outcome) {
  return outcome == Outcome::kFailed || outcome == Outcome::kInterrupted ||
         outcome == Outcome::kWouldBeRefused || outcome == Outcome::kRefused;
}

std::size_t Utf8Length(std::string_view text) {
  auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = at(0);
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
  if (length == 0 || length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if (length == 3 && ((lead == 0xE0 && at(1) < 0xA0) || (lead == 0xED && at(1) >= 0xA0))) return 0;
  if (length == 4 && ((lead == 0xF0 && at(1) < 0x90) || (lead == 0xF4 && at(1) >= 0x90))) return 0;
  return length;
}

const char* ScansWord(std::size_t count) {
  return count == 1 ? "scan" : "scans";
}

std::string TerminalName(std::string_view name) {
  if (std::none_of(name.begin(), name.end(),
                   [](char c) { return IsControl(static_cast<unsigned char>(c)); })) {
    return std::string(name);
  }
  std::string out = "$'";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += IsControl(c) ? Format("\\%03o", unsigned{c}) : std::string(1, ch);
    }
  }
  return out + "'";
}

std::string TerminalText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (IsControl(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

std::string ProgressLine(const Progress& progress, std::size_t width) {
  std::uint64_t done = std::min(progress.bytesDone, progress.bytesTotal);
  double percent =
      progress.bytesTotal > 0
          ? 100.0 * static_cast<double>(done) / static_cast<double>(progress.bytesTotal)
      : progress.total > 0
          ? 100.0 * static_cast<double>(progress.done) / static_cast<double>(progress.total)
          : 100.0;
  Unit unit = UnitFor(static_cast<double>(progress.bytesTotal));
  double speed = progress.seconds > 0 ? static_cast<double>(done) / progress.seconds : 0;
  Unit speedUnit = UnitFor(speed);
  std::string left = speed > 0 ? Duration(static_cast<double>(progress.bytesTotal - done) / speed)
                               : std::string("-:--");
  std::string line = Format("%zu/%zu %3.0f%% %.1f/%.1f %s %.1f %s/s %s left", progress.done,
                            progress.total, percent, static_cast<double>(done) / unit.size,
                            static_cast<double>(progress.bytesTotal) / unit.size, unit.name,
                            speed / speedUnit.size, speedUnit.name, left.c_str());
  if (line.size() + 2 >= width || progress.current.empty()) return line.substr(0, width);
  std::size_t room = width - line.size() - 1;
  std::string shown = TerminalName(progress.current);
  std::string_view current = shown;
  if (current.size() <= room) return line + " " + std::string(current);
  if (room <= 3) return line;
  return line + " ..." + std::string(current.substr(current.size() - (room - 3)));
}

std::string CheckLine(const ScanRecord& record) {
  if (record.outcome == Outcome::kInterrupted) return TerminalName(record.scan) + ": interrupted";
  if (record.outcome != Outcome::kWouldConvert || !record.check || !record.dimensions) {
    return TerminalName(record.scan) + ": would be refused: " + TerminalText(record.reason);
  }
  const ImageFigures& c = *record.check;
  const std::string outside = c.outsideRange == 0
                                  ? std::string()
                                  : Format("; %" PRIu64 " %s outside -2047 to 2048", c.outsideRange,
                                           c.outsideRange == 1 ? "sample" : "samples");
  return TerminalName(record.scan) +
         Format(": %d x %d, the header promises %" PRIu64 " bytes, the file has %" PRIu64
                "; shifted samples %u to %u; extent1 %" PRId32 ", extent2 %" PRId32
                ", valueExtent %" PRId32 ", valueTop %" PRId32,
                record.dimensions->first, record.dimensions->second, c.promisedBytes, c.fileBytes,
                unsigned{c.minimum}, unsigned{c.maximum}, c.extent1, c.extent2, c.valueExtent,
                c.valueTop) +
         outside;
}

namespace {

const char* const kNoRecord = "no record in the manifest";

std::string VerdictLine(const ScanRecord& record) {
  std::string name = TerminalName(record.scan) + ": ";
  switch (record.outcome) {
    case Outcome::kMatches: return name + "matches";
    case Outcome::kRepaired: return name + "repaired";
    case Outcome::kFailed: return name + "failed: " + TerminalText(record.reason);
    case Outcome::kMissing: return name + "missing";
    case Outcome::kDiffers:
    case Outcome::kScanChanged: return name + TerminalText(record.reason);
    case Outcome::kInterrupted: return name + "interrupted";
    case Outcome::kScanGone: return name + StatusName(record.outcome);
    default: return name + "refused: " + TerminalText(record.reason);
  }
}

}  // namespace

std::string VerifyLine(const ScanRecord& record) {
  std::string line = VerdictLine(record);
  return record.unrecorded ? line + "; " + kNoRecord : line;
}

std::string ConvertedLine(const ScanRecord& record) {
  return TerminalName(record.scan) + ": converted to " + TerminalName(record.image) +
         Format(" in %.0f ms", record.milliseconds);
}

std::string ScanLine(const ScanRecord& record) {
  if (record.outcome == Outcome::kConverted) return ConvertedLine(record);
  return TerminalName(record.scan) + ": " + StatusName(record.outcome) + " (" +
         TerminalName(record.image) + ")" + Format(" in %.0f ms", record.milliseconds);
}

bool StillBeingWritten(const ScanRecord& record) {
  return record.outcome == Outcome::kFailed &&
         (record.code == FailureCode::kShortScan || record.code == FailureCode::kChangedWhileRead);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::size_t length = Utf8Length(text);
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (length == 0) {
      out += "\\ufffd";
      length = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += Format("\\u%04x", unsigned{c});
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out + "\"";
}

std::string UtcText(std::chrono::sys_time<std::chrono::nanoseconds> time, bool fraction) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  std::string text =
      Format("%04d-%02u-%02uT%02d:%02d:%02d", int{date.year()}, unsigned{date.month()},
             unsigned{date.day()}, static_cast<int>(clock.hours().count()),
             static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  if (fraction) text += Format(".%09d", static_cast<int>(clock.subseconds().count()));
  return text + "Z";
}

std::string FileTimeText(std::int64_t fileTime) {
  using namespace std::chrono;
  return UtcText(sys_time<nanoseconds>{nanoseconds{platform::UnixNanosecondsOf(fileTime)}}, true);
}

std::string JsonRecord(const ScanRecord& record) {
  std::string out =
      "{\"scan\":" + JsonString(record.scan) + ",\"image\":" + JsonString(record.image) +
      ",\"status\":\"" + StatusName(record.outcome) +
      "\",\"reason\":" + (record.reason.empty() ? std::string("null") : JsonString(record.reason));
  if (IsFailure(record.outcome)) {
    out += ",\"code\":\"" + std::string(FailureCodeName(record.code)) + "\"";
  }
  out += ",\"dimensions\":" +
         (record.dimensions ? Format("[%d,%d]", record.dimensions->first, record.dimensions->second)
                            : std::string("null"));
  out += ",\"bytes\":" + (record.bytes ? std::to_string(*record.bytes) : std::string("null"));
  out += Format(",\"milliseconds\":%.3f", record.milliseconds);
  // The figures of the conversion, or of the check (with the sizes it compared), where known.
  if (const ImageFigures* c = record.check     ? &*record.check
                              : record.figures ? &*record.figures
                                               : nullptr) {
    if (record.check) {
      out += Format(",\"promisedBytes\":%" PRIu64 ",\"fileBytes\":%" PRIu64, c->promisedBytes,
                    c->fileBytes);
    }
    out += Format(",\"minimum\":%u,\"maximum\":%u", unsigned{c->minimum}, unsigned{c->maximum});
    out += Format(",\"extent1\":%" PRId32 ",\"extent2\":%" PRId32 ",\"valueExtent\":%" PRId32
                  ",\"valueTop\":%" PRId32,
                  c->extent1, c->extent2, c->valueExtent, c->valueTop);
  }
  // What the image hides, as figures (the check's own figures, or the warnings') and in words.
  const ImageFigures* hidden = record.check                                 ? &*record.check
                               : record.figures && !record.warnings.empty() ? &*record.figures
                                                                            : nullptr;
  if (hidden) {
    out += Format(",\"outsideRange\":%" PRIu64 ",\"flat\":%s", hidden->outsideRange,
                  hidden->flat ? "true" : "false");
  }
  if (!record.warnings.empty() || record.unrecorded) {
    std::string warnings;
    for (const std::string& warning : record.warnings) warnings += JsonString(warning) + ",";
    if (record.unrecorded) warnings += JsonString(kNoRecord) + ",";
    warnings.pop_back();
    out += ",\"warnings\":[" + warnings + "]";
  }
  // The files as the run read or wrote them, where it took their hashes.
  if (record.scanModified)
    out += ",\"scanModified\":\"" + FileTimeText(*record.scanModified) + "\"";
  if (record.scanSha256) out += ",\"scanSha256\":\"" + Sha256Text(*record.scanSha256) + "\"";
  if (record.imageBytes) out += ",\"imageBytes\":" + std::to_string(*record.imageBytes);
  if (record.imageSha256) out += ",\"imageSha256\":\"" + Sha256Text(*record.imageSha256) + "\"";
  return out + "}";
}

void Tally::Add(const ScanRecord& record) {
  Key key{record.scan, record.image};
  if (auto before = last_.find(key); before != last_.end()) Count(key, before->second, false);
  // A flat scan's warning is that alone, as quelbex gives it.
  const bool warned = !record.warnings.empty() && record.figures;
  const Last last{.outcome = record.outcome,
                  .outsideRange = warned && !record.figures->flat,
                  .flat = warned && record.figures->flat,
                  .incomplete = incompleteSoFar_ && StillBeingWritten(record),
                  .unrecorded = record.unrecorded};
  last_.insert_or_assign(key, last);
  Count(key, last, true);
}

// Adds the outcome of |key| to the counts, or takes it away again.
void Tally::Count(const Key& key, const Last& last, bool add) {
  auto change = [add](std::size_t& count) { add ? ++count : --count; };
  if (last.outsideRange) change(counts_.outsideRange);
  if (last.unrecorded) change(counts_.unrecorded);
  if (last.flat) change(counts_.flat);
  if (last.incomplete) {
    change(counts_.incomplete);
    return;
  }
  switch (last.outcome) {
    case Outcome::kConverted:
    case Outcome::kWouldConvert: change(counts_.converted); return;
    case Outcome::kUpToDate: change(counts_.upToDate); return;
    case Outcome::kInterrupted: change(counts_.interrupted); return;
    case Outcome::kMatches: change(counts_.matches); return;
    case Outcome::kExcluded: change(counts_.excluded); return;
    case Outcome::kRepaired: change(counts_.repaired); return;
    case Outcome::kDiffers: change(counts_.differ); break;
    case Outcome::kMissing: change(counts_.missing); break;
    case Outcome::kScanChanged: change(counts_.changed); break;
    case Outcome::kScanGone: change(counts_.gone); break;
    case Outcome::kRefused: change(counts_.refused); [[fallthrough]];
    case Outcome::kFailed:
    case Outcome::kWouldBeRefused: change(counts_.failed); break;
  }
  if (add) {
    failed_.push_back(key);
  } else {
    failed_.erase(std::find(failed_.begin(), failed_.end(), key));
  }
}

std::vector<std::string> Tally::FailedScans() const {
  std::vector<std::string> scans;
  for (const auto& [scan, image] : failed_) scans.push_back(scan);
  return scans;
}

std::optional<Outcome> Tally::LastOutcome(const std::string& scan, const std::string& image) const {
  auto it = last_.find({scan, image});
  if (it == last_.end()) return std::nullopt;
  return it->second.outcome;
}

int ExitStatus(const Counts& counts, bool interrupted, bool problems) {
  if (interrupted) return 130;
  bool wrong = counts.failed > 0 || counts.differ > 0 || counts.missing > 0 || counts.changed > 0 ||
               counts.gone > 0 || counts.unrecorded > 0;
  return wrong || problems ? 1 : 0;
}

std::vector<std::string> SummaryLines(const Counts& counts,
                                      const std::vector<std::string>& failedScans, Task task,
                                      const std::optional<ArrayShard>& shard, bool noneFound) {
  std::vector<std::string> lines;
  // A shard given by hand is known to whoever gave it; one read from the environment is shown, so
  // that a task's output tells which share of the list it took.
  if (shard) {
    lines.push_back(
        Format("shard %d/%d from %s", shard->index, shard->count, shard->variable.c_str()));
  }
  const char* label = task == Task::kCheck                             ? "would be refused: "
                      : task == Task::kVerify || task == Task::kRepair ? "does not match: "
                                                                       : "failed: ";
  for (std::size_t i = 0; i < failedScans.size() && i < kFailuresListed; ++i) {
    lines.push_back(label + TerminalName(failedScans[i]));
  }
  if (failedScans.size() > kFailuresListed) {
    lines.push_back(Format("and %zu more", failedScans.size() - kFailuresListed));
  }
  lines.push_back(SummaryLine(counts, task, noneFound));
  return lines;
}

namespace {

// An outcome of a task: the words that the summary line gives it and its count.
struct Counted {
  Outcome outcome;
  const char* said;
  std::size_t Counts::*count;
  std::size_t Counts::*part = nullptr;  // of that count, one said apart

  std::size_t Of(const Counts& c) const { return c.*count - (part ? c.*part : 0); }
};

// The outcomes of |task| in the order of the summary, the one list that the line and the JSON
// summary are made from.
std::vector<Counted> OutcomesOf(Task task) {
  const Counted interrupted{Outcome::kInterrupted, "interrupted", &Counts::interrupted};
  const Counted changed{Outcome::kScanChanged, "changed", &Counts::changed};
  const Counted gone{Outcome::kScanGone, "gone", &Counts::gone};
  switch (task) {
    case Task::kCheck:
      return {{Outcome::kWouldConvert, "would convert", &Counts::converted},
              {Outcome::kWouldBeRefused, "would be refused", &Counts::failed},
              interrupted};
    case Task::kVerify:
      return {{Outcome::kMatches, "match", &Counts::matches},
              {Outcome::kDiffers, "differ", &Counts::differ},
              {Outcome::kMissing, "missing", &Counts::missing},
              {Outcome::kRefused, "refused", &Counts::failed},
              changed,
              gone,
              interrupted};
    case Task::kRepair:
      return {{Outcome::kMatches, "match", &Counts::matches},
              {Outcome::kRepaired, "repaired", &Counts::repaired},
              {Outcome::kFailed, "failed", &Counts::failed, &Counts::refused},
              {Outcome::kRefused, "refused", &Counts::refused},
              changed,
              gone,
              interrupted};
    case Task::kConvert: break;
  }
  return {{Outcome::kConverted, "converted", &Counts::converted},
          {Outcome::kUpToDate, "up to date", &Counts::upToDate},
          {Outcome::kFailed, "failed", &Counts::failed},
          interrupted};
}

}  // namespace

std::vector<SummaryCount> SummaryCounts(const Counts& c, Task task) {
  std::vector<SummaryCount> counts;
  for (const Counted& outcome : OutcomesOf(task)) {
    // Interruptions are said only where there are some: a line without any reads as it always
    // has; so are the failed repairs, which are rare.
    const bool optional = outcome.outcome == Outcome::kInterrupted ||
                          outcome.outcome == Outcome::kScanChanged ||
                          outcome.outcome == Outcome::kScanGone ||
                          (task == Task::kRepair && outcome.outcome == Outcome::kFailed);
    counts.push_back({outcome.said, outcome.Of(c), optional, false});
    // The warnings are of the images that the first outcome writes (or would).
    if (counts.size() == 1 && task != Task::kVerify && task != Task::kRepair) {
      counts.push_back({"of them with samples outside the range", c.outsideRange, true, true});
      counts.push_back({"of them flat", c.flat, true, true});
    }
  }
  if (task == Task::kConvert) counts.push_back({"incomplete", c.incomplete, true, false});
  counts.push_back({"not started", c.notStarted, true, false});
  counts.push_back({"excluded", c.excluded, true, false});
  return counts;
}

std::string SummaryLine(const Counts& counts, Task task, bool noneFoundSaid) {
  std::size_t total = counts.total();
  std::string line = Format("%zu %s:", total, ScansWord(total));
  // Nothing failed, so the status is 0, as rsync's is; the words tell a name or -r gone wrong.
  if (noneFoundSaid && total == 0) return line + " no scan found";
  const char* separator = " ";
  for (const SummaryCount& count : SummaryCounts(counts, task)) {
    if (count.optional && count.count == 0) continue;
    line.append(separator).append(std::to_string(count.count)).append(" ").append(count.name);
    separator = ", ";
  }
  return line;
}

namespace {

// The count of each outcome by its status in the records, with the scans never started and the
// warnings: {"converted":2,"up to date":0,...,"not started":0},"outsideRange":1,"flat":0.
std::string JsonOutcomes(const Counts& c, Task task) {
  std::string out = ",\"outcomes\":{";
  for (const Counted& outcome : OutcomesOf(task)) {
    // Only where a manifest found some: the summaries of other audits read as they always have.
    if (outcome.outcome == Outcome::kScanChanged && c.changed == 0) continue;
    if (outcome.outcome == Outcome::kScanGone && c.gone == 0) continue;
    out += Format("\"%s\":%zu,", StatusName(outcome.outcome), outcome.Of(c));
  }
  out += Format("\"not started\":%zu", c.notStarted);
  // Only where --exclude set some aside: the summaries of other runs read as they always have.
  if (c.excluded > 0) out += Format(",\"excluded\":%zu", c.excluded);
  out += "}";
  if (task != Task::kVerify && task != Task::kRepair) {
    out += Format(",\"outsideRange\":%zu,\"flat\":%zu", c.outsideRange, c.flat);
  }
  return out;
}

}  // namespace

std::string JsonSummary(const Counts& counts, Task task, bool interrupted) {
  const char* ending = interrupted ? "true" : "false";
  const std::string outcomes = JsonOutcomes(counts, task);
  if (task == Task::kVerify) {
    return Format(
               "{\"summary\":{\"scans\":%zu,\"matches\":%zu,\"differ\":%zu,\"missing\":%zu,"
               "\"refused\":%zu,\"interrupted\":%s",
               counts.total(), counts.matches, counts.differ, counts.missing, counts.failed,
               ending) +
           outcomes + "}}";
  }
  if (task == Task::kRepair) {
    return Format(
               "{\"summary\":{\"scans\":%zu,\"matches\":%zu,\"repaired\":%zu,\"failed\":%zu,"
               "\"refused\":%zu,\"interrupted\":%s",
               counts.total(), counts.matches, counts.repaired, counts.failed - counts.refused,
               counts.refused, ending) +
           outcomes + "}}";
  }
  if (task == Task::kCheck) {
    return Format(
               "{\"summary\":{\"scans\":%zu,\"wouldConvert\":%zu,\"wouldBeRefused\":%zu,"
               "\"interrupted\":%s",
               counts.total(), counts.converted, counts.failed, ending) +
           outcomes + "}}";
  }
  return Format(
             "{\"summary\":{\"scans\":%zu,\"converted\":%zu,\"upToDate\":%zu,\"failed\":%zu,"
             "\"interrupted\":%s",
             counts.total(), counts.converted, counts.upToDate, counts.failed, ending) +
         outcomes + "}}";
}
