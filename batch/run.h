#pragma once
// The fourth step of a batch: running the plan in the pool of workers, which gives back a record
// of each scan.

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "batch/console.h"
#include "batch/manifest.h"
#include "batch/manifest_audit.h"
#include "batch/options.h"
#include "batch/plan.h"

/// What a run of a plan gives back.
struct PlanRun {
  /// The record of each scan of the plan, in its order; none for one never started. The order
  /// of the summary and the page, whatever order the scans ended in.
  std::vector<std::optional<ScanRecord>> records;
  std::size_t notStarted = 0;

  /// The records of the scans that ended, moved out, in the plan's order.
  std::vector<ScanRecord> Ended() &&;
};

/// The manifest of a run: the one written (--manifest), each record given to it once its image is
/// durable, or the one read (--verify --manifest), each verdict weighed against it.
struct Provenance {
  ManifestWriter* manifest = nullptr;
  const RecordedImages* recorded = nullptr;
  std::string folder{};  // the working folder, that the paths of the audit are taken in
};

/// Runs |plan|: records what needs no conversion, creates the folders of -o (each flushed into
/// its parent), then converts (or checks, or verifies, or verifies and
/// converts again what does not match) the rest on |options|.jobs workers within
/// half of the memory available, never two scans that are one file at once. An image up to date
/// is read where its PNG is due or a report wants its thumbnail. Stops starting conversions once
/// |stop| is set, and the running ones at their next step. Each record goes to |console| as it is
/// made, with its place in the plan, for its lines and the progress line, and to |provenance|'s
/// manifest where its image is durable. With --verify a scan whose manifest record tells that it
/// changed since its conversion is said so, and with --repair left as it is.
PlanRun RunPlan(const std::vector<PlannedScan>& plan, const BatchOptions& options, Console& console,
                const std::atomic<bool>& stop, const Provenance& provenance = {});

/// The task of |options|.
Task TaskOf(const BatchOptions& options);

/// The memory that the run of |job| may hold at most, its cost in the budget: its raster (bounded
/// by the scan's size, PlannedScan::cost) and the pictures that |options| ask for, those of an
/// image up to date by its own size. A check makes no pictures.
std::uint64_t MemoryCost(const PlannedScan& job, const BatchOptions& options);
