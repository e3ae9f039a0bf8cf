#pragma once
// The steps of a batch that meet the disk: listing the scans with what the system says of them,
// and running the plan in the pool of workers.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "batch/console.h"
#include "batch/options.h"
#include "batch/plan.h"

/// The scans that the command line and its lists name, each with its image path and the facts of
/// both, and what could not be listed.
struct Listing {
  std::vector<ListedScan> scans;
  std::vector<ListingProblem> problems;
  bool listUnreadable = false;  // a --files-from list could not be read: a usage error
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
/// over (compared by identity where it exists, by name otherwise), as "the scan x.spm", or "a file
/// that is not a regular one" (a FIFO, a device); empty if none.
std::string ReportOverwrites(const Listing& listing, const std::string& report);

/// Runs |plan|: records what needs no conversion, creates the folders of -o (each flushed into
/// its parent), then converts (or checks, or verifies) the rest on |options|.jobs workers within
/// half of the memory available, never two scans that are one file at once. An image up to date
/// is read where its PNG is due or a report wants its thumbnail. Stops starting conversions once
/// |stop| is set, and the running ones at their next step. Returns the number never started.
std::size_t RunPlan(const std::vector<PlannedScan>& plan, const BatchOptions& options,
                    Console& console, const std::atomic<bool>& stop);

/// Writes |page| at |path| in the order of an image (the doctype last), reporting a failure on
/// |console|. Returns whether it was written.
bool WriteReportPage(const std::string& path, const std::string& page, Console& console);

/// The task of |options|.
Task TaskOf(const BatchOptions& options);
