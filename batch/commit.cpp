#include "batch/commit.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <system_error>

#include "converter/pictures.h"
#include "platform/path_text.h"

ParallelCalls::ParallelCalls(int threads, const ThreadStarter& startThread)
    : most_(static_cast<std::size_t>(std::max(threads, 0))), startThread_(startThread) {}

void ParallelCalls::Start(std::size_t threads) {
  while (threads_.size() < threads && !startFailed_) {
    try {
      threads_.push_back(startThread_([this] { Work(); }));
    } catch (const std::system_error&) {
      startFailed_ = true;  // fewer calls at once, the same calls
    }
  }
}

ParallelCalls::~ParallelCalls() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  roundBegun_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ParallelCalls::Run(std::size_t n, const std::function<void(std::size_t)>& body) {
  // Threads start as the rounds need them: groups of one or two images (large ones) start few.
  Start(std::min(n > 0 ? n - 1 : 0, most_));
  std::unique_lock lock(mutex_);
  body_ = &body;
  count_ = n;
  next_.store(0, std::memory_order_relaxed);
  // Only as many threads are woken as there are calls beside the caller's first.
  helpers_ = 0;
  wanted_ = std::min(n > 0 ? n - 1 : 0, threads_.size());
  for (std::size_t i = 0; i < wanted_; ++i) roundBegun_.notify_one();
  lock.unlock();
  TakeCalls();
  lock.lock();
  roundEnded_.wait(lock, [this] { return busy_ == 0; });
  count_ = 0;
  body_ = nullptr;
}

void ParallelCalls::TakeCalls() {
  // The calls are taken without the mutex: the threads of a round finish their calls at about the
  // same instant, and would otherwise queue for it after each.
  for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) (*body_)(i);
}

void ParallelCalls::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A thread woken late, once every call is taken, sits this round out.
    roundBegun_.wait(lock, [this] {
      return ending_ || (next_.load(std::memory_order_relaxed) < count_ && helpers_ < wanted_);
    });
    if (ending_) return;
    ++helpers_;
    ++busy_;
    lock.unlock();
    TakeCalls();
    lock.lock();
    if (--busy_ == 0) roundEnded_.notify_one();
  }
}

namespace {

// The image of the group opened first, where the group has two images or more and they all lie on
// one file system: a flush of that file system through it covers what was written to every one.
ImgFile* OpenedFirstOfOneFileSystem(std::span<PendingImage* const> images) {
  if (images.size() < 2) return nullptr;
  PendingImage* first = images[0];
  for (PendingImage* pending : images) {
    if (pending->image.opened.id.device != first->image.opened.id.device) return nullptr;
    if (pending->preview && pending->preview->opened.id.device != first->image.opened.id.device)
      return nullptr;
    if (pending->openedAs < first->openedAs) first = pending;
  }
  return &first->image;
}

}  // namespace

std::vector<std::optional<Failure>> CommitGroup(std::span<PendingImage* const> images,
                                                const RunCalls& run) {
  std::vector<std::optional<Failure>> failures(images.size());
  auto writeHeader = [&](std::size_t i) {
    failures[i] = WriteImgHeader(images[i]->image, images[i]->header);
  };
  auto flushEach = [&](std::size_t i) {
    if (!failures[i]) failures[i] = FlushImgFile(images[i]->image);
  };
  // Each image's samples on the disk before the header that vouches for them, and the header on
  // the disk before it counts: for the whole group at once, with two flushes of its file system,
  // where the system vouches for them.
  ImgFile* opener = OpenedFirstOfOneFileSystem(images);
  const bool wholeFlushed = opener && platform::FlushFileSystemOf(opener->handle);
  if (wholeFlushed) {
    run(images.size(), writeHeader);
    // After an error, which no image is known to own, each image's own flush says whose it is.
    if (!platform::FlushFileSystemOf(opener->handle)) run(images.size(), flushEach);
  } else {
    // Each image on its own, waiting for no other's flush.
    run(images.size(), [&](std::size_t i) {
      flushEach(i);
      if (!failures[i]) writeHeader(i);
      flushEach(i);
    });
  }
  // A failed write may have taken other images' changes with it: ext4 without a journal writes a
  // block of sixteen inodes for one file's flush and tells its failure to that file alone, and
  // the other files' flushes then find nothing to write. After a failure, the others are given
  // their headers (and times) again and flushed once more, which writes their inodes again. A
  // stop is no such failure: it cuts the writes of the images that it finds waiting (the stop
  // would cut these again), and leaves the others whole and counted.
  if (std::any_of(failures.begin(), failures.end(),
                  [](const auto& f) { return f && !f->interrupted; })) {
    run(images.size(), [&](std::size_t i) {
      if (failures[i]) return;
      writeHeader(i);
      flushEach(i);
    });
  }
  // The name of each new image, once for every image of the group in its folder.
  std::map<std::filesystem::path, platform::ErrorCode> folders;
  for (std::size_t i = 0; i < images.size(); ++i) {
    ImgFile& image = images[i]->image;
    if (failures[i] || !image.created) continue;
    auto [folder, first] = folders.try_emplace(platform::PathOf(image.path).parent_path(), 0);
    if (first) folder->second = platform::FlushFolderOf(image.path);
    if (folder->second != 0) failures[i] = FolderFlushFailure(image, folder->second);
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    ImgFile& image = images[i]->image;
    if (!failures[i]) failures[i] = CloseImgFile(image);
    if (failures[i]) failures[i] = AbandonImgFile(image, std::move(*failures[i]));
  }
  // Each PNG once its image is complete; the first flush of the file system covered its body.
  run(images.size(), [&](std::size_t i) {
    if (!images[i]->preview) return;
    auto failure = FinishPng(*images[i]->preview, failures[i].has_value(), wholeFlushed);
    if (!failures[i]) failures[i] = std::move(failure);
  });
  return failures;
}

GroupCommit::GroupCommit(GroupBounds bounds, int flushThreads, ThreadStarter startThread)
    : bounds_(bounds), flushThreads_(flushThreads), startThread_(std::move(startThread)) {}

GroupCommit::~GroupCommit() {
  Finish();
}

bool GroupCommit::Started() {
  if (!tried_) {
    tried_ = true;
    try {
      committer_ = startThread_([this] { Commit(); });
    } catch (const std::system_error&) {
      return false;
    }
    flushes_.emplace(flushThreads_, startThread_);
  }
  return committer_.joinable();
}

platform::ErrorCode GroupCommit::Flush(platform::File& file) {
  std::unique_lock lock(mutex_);
  if (!Started()) {
    lock.unlock();
    return platform::Flush(file);
  }
  FlushRequest request{.file = &file};
  requests_.push_back(&request);
  work_.notify_one();
  flushed_.wait(lock, [&] { return request.done; });
  return request.error;
}

bool GroupCommit::HasRoomFor(std::uint64_t bytes, std::size_t files) const {
  if (waiting_.empty()) return true;
  return waitingFiles_ + files <= bounds_.images && waitingBytes_ + bytes <= bounds_.bytes;
}

GroupHook GroupCommit::Hook() {
  return {.flush = [this](platform::File& file) { return Flush(file); },
          .numberOpen = [this] { return ++opened_; }};
}

void GroupCommit::Hand(PendingImage image, std::function<void(std::optional<Failure>)> done) {
  std::unique_lock lock(mutex_);
  if (!Started()) {
    lock.unlock();
    PendingImage* alone[] = {&image};
    auto oneByOne = [](std::size_t n, const std::function<void(std::size_t)>& body) {
      for (std::size_t i = 0; i < n; ++i) body(i);
    };
    done(std::move(CommitGroup(alone, oneByOne)[0]));
    return;
  }
  // Its samples written, the image's position is its length.
  const std::uint64_t bytes = image.image.position;
  const std::size_t files = image.preview ? 2 : 1;  // each held open until the group is done
  room_.wait(lock, [&] { return HasRoomFor(bytes, files); });
  waitingBytes_ += bytes;
  waitingFiles_ += files;
  waiting_.push_back({std::move(image), std::move(done)});
  work_.notify_one();
}

void GroupCommit::Finish() {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  work_.notify_one();
  if (committer_.joinable()) committer_.join();
}

void GroupCommit::Commit() {
  RunCalls run = [this](std::size_t n, const std::function<void(std::size_t)>& body) {
    flushes_->Run(n, body);
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return finishing_ || !waiting_.empty() || !requests_.empty(); });
    if (waiting_.empty() && requests_.empty()) return;  // finishing, and nothing is left

    // Zeroed headers first: their conversions wait for them before they write their samples.
    std::vector<FlushRequest*> requests = std::move(requests_);
    requests_.clear();
    if (!requests.empty()) {
      lock.unlock();
      run(requests.size(),
          [&](std::size_t i) { requests[i]->error = platform::Flush(*requests[i]->file); });
      lock.lock();
      for (FlushRequest* request : requests) request->done = true;
      flushed_.notify_all();
    }

    // The group: every image waiting, which Hand keeps within the bounds.
    std::vector<Handed> group(std::make_move_iterator(waiting_.begin()),
                              std::make_move_iterator(waiting_.end()));
    waiting_.clear();
    waitingBytes_ = 0;
    waitingFiles_ = 0;
    room_.notify_all();
    if (group.empty()) continue;
    lock.unlock();
    std::vector<PendingImage*> images;
    for (Handed& handed : group) images.push_back(&handed.image);
    std::vector<std::optional<Failure>> failures = CommitGroup(images, run);
    for (std::size_t i = 0; i < group.size(); ++i) group[i].done(std::move(failures[i]));
    lock.lock();
  }
}
