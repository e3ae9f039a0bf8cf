#pragma once
// The second step of a batch: the scans that the command line and its lists name, each with its
// image path and what the system says of the scan, the image and the preview, for the plan.

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/options.h"
#include "batch/plan.h"
#include "batch/scan_list.h"
#include "platform/file.h"

/// The scans that the command line and its lists name, each with its image path and the facts of
/// both, and what could not be listed.
struct Listing {
  std::vector<ListedScan> scans;
  std::vector<ListingProblem> problems;
  std::vector<std::pair<std::string, std::string>> excluded;  // by --exclude: scan and image
  std::vector<ListingProblem> notes;  // what the user may have meant, which fails nothing
  bool listUnreadable = false;        // a --files-from list could not be read: a usage error
  std::optional<platform::FileId> standardOutput;  // the files the standard streams write to
  std::optional<platform::FileId> standardError;
};

/// Lists the scans of |options|: the names on the command line, then those of each list. Lists
/// nothing once |stop| is set (a list on a standard input that stays open is read until then).
Listing ListScans(const BatchOptions& options, const std::atomic<bool>& stop);

/// The scan |item| with its image path (by -o of |options|) and the facts of both (and of its
/// preview), the facts of the scan those of |item| where it has them; |keys| caches the folders
/// of the name keys.
ListedScan ListScan(ScanItem item, const BatchOptions& options, PathKeys& keys);

/// Makes each standard stream that is a scan of |listing| write nowhere, so that no line of the
/// batch lands in a scan (`quelbex-batch dir 2>> dir/a.spm`); those scans are refused by the plan.
void SilenceStreamsThatAreScans(const Listing& listing);

/// The scan, image or preview of |listing| that the page of --report at |report| would be written
/// over (compared by identity where it exists, by name otherwise), as "the scan x.spm", a folder
/// that an image goes into ("the folder of the image out/x.img"), or "a file that is not a regular
/// one" (a FIFO, a device); empty if none.
/// The manifest of --manifest and its checksum file are checked so too.
std::string ReportOverwrites(const Listing& listing, const std::string& report);

/// Whether |one| and |other| name the same file (by identity; by name where neither exists).
bool SameFile(const std::string& one, const std::string& other);
