// The page of --report: its style and script, the figures and marks of a card, the card, the
// small texts of its head (time, command, links), the page itself, then its write.

#include "batch/report_page.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <random>
#include <tuple>

#include "formats/system_failure.h"
#include "platform/file.h"
#include "platform/path_text.h"

namespace fs = std::filesystem;

namespace {

// The style: a grid of cards, each thumbnail in a frame of its own colour (#3f5f8f), used nowhere
// else on the page, so that the frames can be found in a picture of it. A thumbnail that is not
// square sits on a light check, never black: black is data. What an image does not show is amber.
constexpr const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #f6f6f4; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
h2 { font-size: 1.1em; margin: 1.5em 0 .5em; }
.summary { font-size: 1.1em; font-weight: 600; }
.counts { display: flex; flex-wrap: wrap; gap: .5em; margin: .5em 0; padding: 0; }
.counts div { background: #fff; border: 1px solid #ddd; padding: .3em .8em; }
.counts dt { display: inline; }
.counts dd { display: inline; margin: 0 0 0 .4em; font-weight: 600; }
.failures li { margin: .2em 0; }
.name { font-family: ui-monospace, monospace; overflow-wrap: anywhere; }
.reason { color: #8a1c1c; overflow-wrap: anywhere; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, 200px); gap: 12px; }
.scan { background: #fff; border: 1px solid #ddd; padding: 8px; }
.thumb { width: 128px; height: 128px; border: 4px solid #3f5f8f; margin: 0 auto 6px;
         background: repeating-conic-gradient(#e2e2de 0 25%, #f6f6f4 0 50%) 0 0 / 16px 16px; }
.thumb img { display: block; width: 128px; height: 128px; object-fit: contain;
             image-rendering: pixelated; }
.nothumb { width: 128px; height: 128px; border: 4px dashed #bbb; margin: 0 auto 6px;
           display: flex; align-items: center; justify-content: center; color: #888; }
.scan h3 { font-size: 1em; margin: 0 0 2px; }
.status { font-weight: 600; margin: 0 0 4px; }
.good { color: #256029; }
.bad { color: #8a1c1c; }
.figures { display: grid; grid-template-columns: auto 1fr; gap: 0 8px; margin: 0; font-size: .9em; }
.figures dt { color: #666; }
.figures dd { margin: 0; font-variant-numeric: tabular-nums; }
.hashes { margin-top: 2px; }
.hashes code { font-family: ui-monospace, monospace; }
.controls { margin: .5em 0; }
.made, .command { margin: 0 0 .2em; color: #555; }
.command code { font-family: ui-monospace, monospace; overflow-wrap: anywhere; color: #222; }
.image { margin: 0 0 4px; font-size: .85em; }
.image .name { color: #444; }
.scan.marked { border: 2px solid #d08a00; padding: 7px; }
p.mark { margin: 0 0 4px; padding: 2px 6px; background: #fff1cc; border-left: 4px solid #d08a00;
         color: #6b4500; font-size: .9em; }
span.mark { color: #8a5a00; }
)";

// Filtering and sorting, for a reader with scripts; the page says everything without them.
constexpr const char* kScript = R"(
(function () {
  var grid = document.getElementById('grid');
  var controls = document.getElementById('controls');
  var filter = document.getElementById('filter');
  var status = document.getElementById('status');
  var sort = document.getElementById('sort');
  var cards = Array.prototype.slice.call(grid.children);
  var seen = {};
  cards.forEach(function (c) { seen[c.dataset.status] = true; });
  Object.keys(seen).sort().forEach(function (s) {
    var o = document.createElement('option'); o.value = s; o.textContent = s; status.appendChild(o);
  });
  function update() {
    var text = filter.value.toLowerCase();
    var key = sort.value;
    cards.sort(function (a, b) {
      var x = a.dataset[key], y = b.dataset[key];
      return x < y ? -1 : x > y ? 1 : Number(a.dataset.order) - Number(b.dataset.order);
    });
    cards.forEach(function (c) {
      c.hidden = (text && c.dataset.name.toLowerCase().indexOf(text) < 0) ||
                 (status.value && c.dataset.status !== status.value);
      grid.appendChild(c);
    });
  }
  [filter, status, sort].forEach(function (e) { e.addEventListener('input', update); });
  controls.hidden = false;
})();
)";

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[128];
  int length = std::snprintf(text, sizeof text, format, args...);
  return std::string(text, static_cast<std::size_t>(length < 0 ? 0 : length));
}

bool Good(Outcome outcome) {
  return outcome == Outcome::kConverted || outcome == Outcome::kUpToDate ||
         outcome == Outcome::kWouldConvert || outcome == Outcome::kMatches ||
         outcome == Outcome::kRepaired;
}

const char* TaskTitle(Task task) {
  switch (task) {
    case Task::kCheck: return "check";
    case Task::kVerify: return "verification";
    case Task::kRepair: return "repair";
    case Task::kConvert: break;
  }
  return "conversion";
}

// The counts of |task|, by the names of the summary line: its outcomes, each that is not left out.
std::vector<std::pair<const char*, std::size_t>> CountsOf(const Counts& c, Task task) {
  std::vector<std::pair<const char*, std::size_t>> counts;
  for (const SummaryCount& count : SummaryCounts(c, task)) {
    if (!count.part && !(count.optional && count.count == 0)) {
      counts.emplace_back(count.name, count.count);
    }
  }
  return counts;
}

void AddFigures(const ScanRecord& record, std::string& out) {
  if (!record.dimensions) return;
  auto row = [&out](const char* name, const std::string& value) {
    out += "<dt>" + std::string(name) + "</dt><dd>" + value + "</dd>";
  };
  out += "<dl class=\"figures\">";
  row("dimensions", Format("%d &times; %d", record.dimensions->first, record.dimensions->second));
  if (record.figures) {
    const ImageFigures& f = *record.figures;
    row("extent1", std::to_string(f.extent1));
    row("extent2", std::to_string(f.extent2));
    row("valueExtent", std::to_string(f.valueExtent));
    row("valueTop", std::to_string(f.valueTop));
    // An image up to date was not measured: its scan was not read.
    if (record.outcome != Outcome::kUpToDate) {
      row("samples", Format("%u to %u", unsigned{f.minimum}, unsigned{f.maximum}));
    }
  }
  out += "</dl>";
}

// The scan's and the image's SHA-256 where they were taken, in short, the whole in a title.
void AddHashes(const ScanRecord& record, std::string& out) {
  if (!record.scanSha256 && !record.imageSha256) return;
  out += "<dl class=\"figures hashes\">";
  for (const auto& [name, digest] : {std::pair{"scan SHA-256", &record.scanSha256},
                                     std::pair{"image SHA-256", &record.imageSha256}}) {
    if (!*digest) continue;
    const std::string text = Sha256Text(**digest);
    out += "<dt>" + std::string(name) + "</dt><dd><code title=\"" + text + "\">" +
           text.substr(0, kShortSha256Digits) + "</code></dd>";
  }
  out += "</dl>";
}

// What the image of |record| does not show of its scan, in words, or nothing: a flat scan (all
// zeros, which says all), or the samples that wrap. Nothing of an image up to date, whose scan was
// not read.
std::string MarkOf(const ScanRecord& record) {
  if (!record.figures || record.outcome == Outcome::kUpToDate) return {};
  const ImageFigures& f = *record.figures;
  if (f.flat) return "flat: the image is all zeros";
  if (f.outsideRange == 0) return {};
  return std::to_string(f.outsideRange) + (f.outsideRange == 1 ? " sample" : " samples") +
         " outside -2047 to 2048";
}

// Whether the image of |record| is at its path: made, found, or compared.
bool ImageThere(Outcome outcome) {
  return outcome == Outcome::kConverted || outcome == Outcome::kUpToDate ||
         outcome == Outcome::kMatches || outcome == Outcome::kDiffers ||
         outcome == Outcome::kRepaired;
}

// The image's path, linked where the image is there, and a link to its PNG where one was made.
void AddImage(const ScanRecord& record, const PageOrigin& origin, std::string& out) {
  if (record.image.empty()) return;
  std::string name = "<span class=\"name\">" + HtmlText(TerminalName(record.image)) + "</span>";
  if (!ImageThere(record.outcome)) {
    out += "<p class=\"image\">" + name + "</p>";
    return;
  }
  out += "<p class=\"image\"><a href=\"" + HtmlText(LinkTo(record.image, origin.folder)) + "\">" +
         name + "</a>";
  if (!record.preview.empty() && record.outcome != Outcome::kDiffers) {
    out += " <a href=\"" + HtmlText(LinkTo(record.preview, origin.folder)) + "\">PNG</a>";
  }
  out += "</p>";
}

// Base64 at the end of |out|, written in place: a page holds megabytes of thumbnails.
void AppendBase64(std::span<const std::uint8_t> bytes, std::string& out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  char* digit = out.data() + start;
  for (std::size_t at = 0; at < bytes.size(); at += 3, digit += 4) {
    std::size_t left = bytes.size() - at;
    std::uint32_t group = std::uint32_t{bytes[at]} << 16;
    if (left > 1) group |= std::uint32_t{bytes[at + 1]} << 8;
    if (left > 2) group |= bytes[at + 2];
    digit[0] = kDigits[group >> 18 & 63];
    digit[1] = kDigits[group >> 12 & 63];
    if (left > 1) digit[2] = kDigits[group >> 6 & 63];
    if (left > 2) digit[3] = kDigits[group & 63];
  }
}

void AddCard(const ScanRecord& record, std::size_t order, const PageOrigin& origin,
             std::string& out) {
  std::string name = HtmlText(TerminalName(record.scan));
  std::string status = StatusName(record.outcome);
  std::string mark = MarkOf(record);
  out += std::string("<article class=\"scan") + (mark.empty() ? "" : " marked") +
         "\" data-name=\"" + name + "\" data-status=\"" + status + "\" data-order=\"" +
         std::to_string(order) + "\">";
  if (!record.thumbnail.empty()) {
    out += "<div class=\"thumb\"><img alt=\"" + name + "\" src=\"data:image/png;base64,";
    AppendBase64(record.thumbnail, out);
    out += "\"></div>";
  } else {
    out += "<div class=\"nothumb\">no picture</div>";
  }
  out += "<h3 class=\"name\">" + name + "</h3>";
  AddImage(record, origin, out);
  out += "<p class=\"status " + std::string(Good(record.outcome) ? "good" : "bad") + "\">" +
         HtmlText(status) + "</p>";
  if (!mark.empty()) out += "<p class=\"mark\">" + HtmlText(mark) + "</p>";
  AddFigures(record, out);
  AddHashes(record, out);
  if (!record.reason.empty()) {
    out += "<p class=\"reason\">" + HtmlText(TerminalText(record.reason)) + "</p>";
  }
  out += "</article>\n";
}

}  // namespace

std::string HtmlText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t length = Utf8Length(text);
    switch (length == 0 ? '\0' : text[0]) {
      case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD: no byte of a page may be NUL
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.append(text.substr(0, length));
    }
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  AppendBase64(bytes, out);
  return out;
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  return UtcText(time_point_cast<nanoseconds>(floor<seconds>(time)), false);
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    std::string quoted = TerminalName(word);
    if (plain || quoted != word) {
      out += quoted;
      continue;
    }
    out += '\'';
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
  }
  return out;
}

namespace {

// |name|, each byte but letters, digits and "-._~" as %XX, for a URL.
std::string Percent(std::string_view name) {
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-._~").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += Format("%%%02X", unsigned{c});
    }
  }
  return out;
}

}  // namespace

std::string LinkTo(const std::string& path, const std::string& folder) {
  std::error_code error;
  const fs::path absolute = fs::absolute(platform::PathOf(path), error).lexically_normal();
  const fs::path from = fs::absolute(platform::PathOf(folder.empty() ? "." : folder), error);
  fs::path relative = absolute.lexically_relative(from.lexically_normal());
  std::string out;
  if (relative.empty()) {
    // No way there from the page's folder (another drive): the whole path, as a file: URL.
    out = "file://";
    // Appended piece by piece: GCC 12 takes "/" + a temporary for an overlapping copy.
    if (absolute.has_root_name()) out.append("/").append(platform::TextOf(absolute.root_name()));
    for (const fs::path& part : absolute.relative_path()) {
      out.append("/").append(Percent(platform::TextOf(part)));
    }
    return out;
  }
  for (const fs::path& part : relative) {
    if (!out.empty()) out += '/';
    out += Percent(platform::TextOf(part));
  }
  return out;
}

std::string ReportPage(std::vector<ScanRecord> records, const Counts& counts, Task task,
                       bool interrupted, const PageOrigin& origin) {
  // In the plan's order, by scan then image, whatever order the records come in.
  std::stable_sort(records.begin(), records.end(), [](const ScanRecord& a, const ScanRecord& b) {
    return std::tie(a.scan, a.image) < std::tie(b.scan, b.image);
  });
  std::string summary = HtmlText(SummaryLine(counts, task));
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<title>quelbex-batch " + std::string(TaskTitle(task)) + ": " + summary + "</title>\n";
  out += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
  out += "<h1>quelbex-batch " + std::string(TaskTitle(task)) + "</h1>\n";
  // Each on a line of its own: they differ from run to run of the same batch.
  if (!origin.started.empty()) {
    out += "<p class=\"made\" id=\"made\">Run started " + HtmlText(origin.started) +
           " by quelbex-batch " + HtmlText(origin.version) + "</p>\n";
  }
  if (!origin.command.empty()) {
    out += "<p class=\"command\" id=\"command\">Command: <code>" +
           HtmlText(ShellWords(origin.command)) + "</code></p>\n";
  }
  out += "<p class=\"summary\" id=\"summary\">" + summary + (interrupted ? " (interrupted)" : "") +
         "</p>\n<dl class=\"counts\" id=\"counts\">";
  for (const auto& [name, count] : CountsOf(counts, task)) {
    out += "<div data-count=\"" + std::string(name) + "\"><dt>" + name + "</dt><dd>" +
           std::to_string(count) + "</dd></div>";
  }
  out += "</dl>\n";

  std::string failures;
  std::size_t failed = 0;
  for (const ScanRecord& record : records) {
    std::string mark = MarkOf(record);
    if (Good(record.outcome) && mark.empty()) continue;
    ++failed;
    failures += "<li><span class=\"name\">" + HtmlText(TerminalName(record.scan)) + "</span>: ";
    // What an image differs in says so itself ("differs: ...", "longer than ...").
    if (!Good(record.outcome) && record.outcome != Outcome::kDiffers) {
      failures += "<span class=\"status bad\">" + std::string(StatusName(record.outcome)) +
                  "</span>" + (record.reason.empty() ? "" : ": ");
    }
    if (!record.reason.empty()) {
      failures += "<span class=\"reason\">" + HtmlText(TerminalText(record.reason)) + "</span>";
    }
    if (!mark.empty()) {
      failures += std::string(Good(record.outcome) ? "" : "; ") + "<span class=\"mark\">" +
                  HtmlText(mark) + "</span>";
    }
    failures += "</li>\n";
  }
  if (failed > 0) {
    out += "<section id=\"failures\"><h2>Not right (" + std::to_string(failed) +
           ")</h2>\n<ol class=\"failures\">\n" + failures + "</ol></section>\n";
  }

  out += "<section><h2>Every scan (" + std::to_string(records.size()) + ")</h2>\n";
  out +=
      "<p class=\"controls\" id=\"controls\" hidden><label>Name <input id=\"filter\" "
      "type=\"search\"></label> <label>Status <select id=\"status\"><option value=\"\">all"
      "</option></select></label> <label>Sort by <select id=\"sort\"><option value=\"order\">"
      "name</option><option value=\"status\">status"
      "</option></select></label></p>\n<div class=\"grid\" id=\"grid\">\n";
  // The thumbnails' digits and a line of text for each card, so that the page is not copied
  // over and over as it grows.
  std::size_t cards = 0;
  for (const ScanRecord& record : records) cards += record.thumbnail.size() / 3 * 4 + 1024;
  out.reserve(out.size() + cards + 4096);
  for (std::size_t i = 0; i < records.size(); ++i) AddCard(records[i], i, origin, out);
  out += "</div></section>\n<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return out;
}

namespace {

// The file that the page at |path| is: the target of a symbolic link, which stays a link.
std::string PageFile(const std::string& path) {
  std::error_code error;
  fs::path named = platform::PathOf(path);
  if (!fs::is_symlink(fs::symlink_status(named, error))) return path;
  fs::path target = fs::canonical(named, error);
  return error ? path : platform::TextOf(target);
}

// A new name beside |file|, ".<name>.XXXXXX", hidden from a listing as editors hide theirs.
std::string NameBeside(const std::string& file, std::mt19937& random) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  fs::path whole = platform::PathOf(file);
  std::string name = ".";
  name.append(platform::TextOf(whole.filename())).append(".");
  for (int i = 0; i < 6; ++i) name.push_back(kLetters[pick(random)]);
  return platform::TextOf(whole.parent_path() / platform::PathOf(name));
}

}  // namespace

std::optional<Failure> WriteReportPage(const std::string& path, const std::string& page) {
  const std::string file = PageFile(path);
  // A name of this run's own: an open that finds a file there leaves it alone and tries another.
  std::mt19937 random{std::random_device{}()};
  std::string temporary;
  platform::File written;
  // What a failure leaves: the new file removed, the path as it was.
  auto failed = [&](const char* what, platform::ErrorCode error) {
    if (written.is_open()) platform::RemoveCreated(written, temporary.c_str());
    Failure failure = SystemFailure(path.c_str(), what, error);
    if (platform::InfoAt(file.c_str()).kind == platform::Kind::kRegular) {
      failure.what += "; the old page is left as it was";
    }
    return failure;
  };
  for (int attempt = 0; attempt < 100 && !written.is_open(); ++attempt) {
    temporary = NameBeside(file, random);
    if (platform::InfoAt(temporary.c_str()).kind != platform::Kind::kMissing) continue;
    platform::OpenResult opened =
        platform::OpenFile(temporary.c_str(), platform::Access::kWrite, platform::Share::kNone,
                           platform::Disposition::kOpenAlways);
    if (!opened.file.is_open()) return failed("can't create file", opened.error);
    if (opened.created) written = std::move(opened.file);
  }
  if (!written.is_open()) return Failure{path, "can't create file: no free name beside it"};
  if (platform::Transfer put = platform::WriteAt(written, 0, page.data(), page.size());
      put.error != 0) {
    return failed("can't write the page", put.error);
  }
  if (platform::ErrorCode error = platform::Flush(written)) {
    return failed("can't flush the page", error);
  }
  if (platform::ErrorCode error =
          platform::ReplaceCreated(written, temporary.c_str(), file.c_str())) {
    return failed("can't create file", error);
  }
  if (platform::ErrorCode error = platform::FlushFolderOf(file.c_str())) {
    return SystemFailure(path.c_str(), "can't flush the page's folder", error);
  }
  return std::nullopt;
}
