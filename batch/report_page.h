#pragma once
// The page of --report: one self-contained HTML file of the whole batch, with no reference to
// anything outside it (the thumbnails are data: URIs, the style and the small script inline), that
// reads fully without its script. A function over plain values, as the other texts are; and its
// write, at the end of the batch.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/report.h"
#include "common/failure.h"

/// The longest side of a thumbnail on the page, in pixels.
inline constexpr std::uint32_t kThumbnailSize = 128;

/// Where, when and how a page was made, for its head and its links.
struct PageOrigin {
  std::string folder;                // the page's folder: its links are relative to it
  std::string started;               // when the run began, in UTC (IsoTime); none: not said
  std::string version;               // of quelbex-batch
  std::vector<std::string> command;  // the command line, its program first; none: not said
};

/// The page: when the run began, by which version and from which command, the summary counts, what
/// is not right (the scans that failed, don't match or would be refused, with their reasons, and
/// those whose image does not show them as they are: samples that wrap, a flat scan), then every
/// scan in the order of its name: its thumbnail where it has one, name, its image's path (linked,
/// with its PNG, where there is one), status, an amber mark for what the image does not show,
/// dimensions, the three extents, valueTop and the range of its shifted samples where known, and
/// the scan's and the image's SHA-256 where taken (the first 12 digits, all 64 in a title).
std::string ReportPage(std::vector<ScanRecord> records, const Counts& counts, Task task,
                       bool interrupted, const PageOrigin& origin = {});

/// |time| as ISO 8601 in UTC, to the second: "2027-01-02T22:31:20Z".
std::string IsoTime(std::chrono::system_clock::time_point time);

/// |words| as a shell reads them back: a word of plain characters as it is, one with control
/// characters as $'...' (TerminalName), any other in single quotes; joined by spaces.
std::string ShellWords(const std::vector<std::string>& words);

/// A relative URL of |path| from |folder| (either relative to the working folder), each byte of a
/// name but letters, digits and "-._~" percent-encoded; a file: URL where there is no relative one
/// (another drive).
std::string LinkTo(const std::string& path, const std::string& folder);

/// |text| for HTML: & < > " ' as references, bytes that are not UTF-8 as U+FFFD.
std::string HtmlText(std::string_view text);

/// |bytes| in base64 (RFC 4648, with padding).
std::string Base64(std::span<const std::uint8_t> bytes);

/// Writes |page| at |path| as editors write a document: to a new file beside it
/// (".page.html.XXXXXX", created by this run alone), flushed, then put in place of the old page in
/// one step, so that the path holds the old page or the new one, whole; a symbolic link stays one,
/// and its target is replaced. Returns why it could not; the new file is removed then, and the path
/// left as it was.
std::optional<Failure> WriteReportPage(const std::string& path, const std::string& page);
