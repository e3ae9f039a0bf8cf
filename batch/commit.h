#pragma once
// Group commits: a batch of many small images spends most of its time waiting for the disk to
// flush them, three flushes per image written alone. Here the images whose samples are written
// are made durable in groups, each image in the order that FinishImgFile keeps for one: the
// samples of the group made durable, then the headers written and made durable, then the folders
// of those that were created flushed (once per folder), and only then is each image complete.
// "Made durable" is one flush of the whole file system where the system vouches for it (Linux's
// syncfs on an ext4 with its journal), and otherwise each file's own flush (fsync,
// FlushFileBuffers), made at the same time as the others' on a few threads, so that the system can
// commit them at once. A failure belongs to its image alone: after an error of the file system's
// flush, which no file is known to own, each image's own flush says whose it was.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "batch/pool.h"
#include "common/failure.h"
#include "converter/conversion.h"
#include "formats/img_file.h"

/// Runs body(0), ..., body(n - 1) on a few threads at once (the calling thread among them) and
/// returns when all have returned.
class ParallelCalls {
 public:
  /// Up to |threads| threads besides the caller's, each started when a round first needs it;
  /// fewer where |startThread| fails.
  explicit ParallelCalls(int threads, const ThreadStarter& startThread = StartThread);
  ~ParallelCalls();
  ParallelCalls(const ParallelCalls&) = delete;
  ParallelCalls& operator=(const ParallelCalls&) = delete;

  void Run(std::size_t n, const std::function<void(std::size_t)>& body);

 private:
  void Work();
  void TakeCalls();                 // until none is left
  void Start(std::size_t threads);  // of them in all, where they can be started

  const std::size_t most_;
  const ThreadStarter startThread_;
  bool startFailed_ = false;

  std::mutex mutex_;
  std::condition_variable roundBegun_;
  std::condition_variable roundEnded_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* body_ = nullptr;
  std::size_t count_ = 0;              // calls of the round
  std::atomic<std::size_t> next_ = 0;  // the next call to make
  std::size_t wanted_ = 0;             // threads that the round may use
  std::size_t helpers_ = 0;            // threads that joined it
  int busy_ = 0;                       // threads still in it
  bool ending_ = false;
};

/// Runs body(0), ..., body(n - 1), some of them at once.
using RunCalls = std::function<void(std::size_t n, const std::function<void(std::size_t)>& body)>;

/// Commits |images| as one group on the calling thread, their flushes made by |run|: each image's
/// samples made durable, its header written (with its time), made durable in turn, the folder of
/// each created image flushed once for all the group's images in it, and the image closed. Returns
/// each image's failure, after AbandonImgFile has cleaned up after it, or nothing where the image
/// is complete on the disk and closed. The images are handed over as ConvertScanFile leaves them
/// (Conversion::pending), numbered in the order of their opens; the PNG of each, its body flushed
/// with the samples, gets its signature once its image is complete (FinishPng), and its failure
/// is the image's.
std::vector<std::optional<Failure>> CommitGroup(std::span<PendingImage* const> images,
                                                const RunCalls& run);

/// The bounds of the images waiting for the next group, which is all of them: a power loss takes
/// back at most the group being committed and the next, and what they hold waits in the system's
/// cache.
struct GroupBounds {
  std::size_t images = 256;                       // open files: an image with its PNG counts two
  std::uint64_t bytes = std::uint64_t{64} << 20;  // of their files; an image larger goes alone
};

/// The committer of a batch: a thread that takes the images handed over in groups and commits
/// them, a group at once when nothing else is waiting, so that a lone image is never delayed.
/// Its threads start at the first call that needs them, after the batch's workers: where the
/// committer can't start (a thread limit), each image is committed alone by the caller.
class GroupCommit {
 public:
  /// The committer and up to |flushThreads| threads for the flushes of a group, to be started.
  GroupCommit(GroupBounds bounds, int flushThreads, ThreadStarter startThread = StartThread);
  /// Commits what was handed over and ends the threads (Finish).
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  /// Flushes |file| with others' (an older image's zeroed header, before its samples are
  /// written): returns once it is on the disk, with its own error.
  platform::ErrorCode Flush(platform::File& file);

  /// What a conversion whose image is to be handed over here is given: Flush, and the number of
  /// its image's open among the images of the batch.
  GroupHook Hook();

  /// Hands over |image|, whose samples are written; |done| is called with what CommitGroup
  /// returns for it, on the committer's thread (on the caller's where there is no committer).
  /// Waits while the images waiting fill a group.
  void Hand(PendingImage image, std::function<void(std::optional<Failure>)> done);

  /// Returns once every image handed over is done, and ends the threads.
  void Finish();

 private:
  struct Handed {
    PendingImage image;
    std::function<void(std::optional<Failure>)> done;
  };
  struct FlushRequest {
    platform::File* file;
    platform::ErrorCode error = 0;
    bool done = false;
  };

  void Commit();
  bool HasRoomFor(std::uint64_t bytes, std::size_t files) const;
  bool Started();  // with |mutex_| held

  const GroupBounds bounds_;
  const int flushThreads_;
  const ThreadStarter startThread_;
  bool tried_ = false;  // to start the threads
  std::optional<ParallelCalls> flushes_;
  std::mutex mutex_;
  std::condition_variable work_;     // to the committer
  std::condition_variable room_;     // to Hand, waiting for room
  std::condition_variable flushed_;  // to Flush
  std::deque<Handed> waiting_;
  std::uint64_t waitingBytes_ = 0;
  std::size_t waitingFiles_ = 0;
  std::vector<FlushRequest*> requests_;
  bool finishing_ = false;
  std::thread committer_;
  std::atomic<std::uint64_t> opened_ = 0;  // images, numbered as they open (Hook)
};
