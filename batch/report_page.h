#pragma once
// The page of --report: one self-contained HTML file of the whole batch, with no reference to
// anything outside it (the thumbnails are data: URIs, the style and the small script inline), that
// reads fully without its script. A function over plain values, as the other texts are; and its
// write, at the end of the batch.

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

/// The page: the summary counts, the scans that failed (or don't match, or would be refused) with
/// their reasons, then every scan in the order of its name: its thumbnail where it has one, name,
/// status, dimensions, the three extents, valueTop and the range of its shifted samples where
/// known.
std::string ReportPage(std::vector<ScanRecord> records, const Counts& counts, Task task,
                       bool interrupted);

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
