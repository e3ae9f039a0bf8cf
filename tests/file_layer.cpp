#include "file_layer.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace layer {
namespace {

// A real system error, so that the shipped error descriptions serve: EIO on POSIX,
// ERROR_ACCESS_DENIED on Windows.
constexpr platform::ErrorCode kInjected = 5;
constexpr platform::ErrorCode kDiskFull =
    28;  // ENOSPC; on Windows, ERROR_OUT_OF_PAPER, any will do

struct State {
  std::vector<Call> calls;
  std::vector<Record> records;                 // the same calls, with their files
  std::map<std::intptr_t, std::string> paths;  // every handle open, by the path it was opened by
  int armedAt = 0;
  Fault fault = Fault::kFail;
  bool fired = false;
  struct Writer {
    std::string path;
    std::uint64_t position = 0;  // followed from the writes
  };
  std::map<std::intptr_t, Writer> writers;  // the handles open for writing
  std::map<std::string, FileHistory> written;
  std::set<std::intptr_t> blind;  // handles opened short: nothing tells what their file is
  std::optional<platform::MemoryLimit> memory;
  std::function<std::int64_t()> clock;
  std::optional<std::int64_t> fileTimes;
  std::function<void()> beforeFault;
  bool fileSystemsVouch = true;
  std::vector<std::string> fileSystemFlushes;  // through these files
  bool stopped = false;                        // a stop was asked for (Fault::kStop)
};
State* state = nullptr;

// Counts a call on the file at |path|; the fault that applies to it, if any. A crash is thrown
// here.
std::optional<Fault> Take(Call call, std::string path = {}) {
  state->calls.push_back(call);
  state->records.push_back({.call = call, .path = std::move(path)});
  if (state->armedAt == 0 || static_cast<int>(state->calls.size()) != state->armedAt) {
    return std::nullopt;
  }
  state->fired = true;
  if (state->beforeFault) state->beforeFault();
  if (state->fault == Fault::kCrash) throw CrashHere{};
  if (state->fault == Fault::kNone) return std::nullopt;
  return state->fault;
}

std::optional<Fault> Take(Call call, platform::File& file) {
  auto it = state->paths.find(file.native());
  return Take(call, it == state->paths.end() ? std::string() : it->second);
}

const platform::FileSystem& System() {
  return platform::SystemFileSystem();
}

FileHistory* HistoryOf(platform::File& file) {
  auto it = state->writers.find(file.native());
  return it == state->writers.end() ? nullptr : &state->written[it->second.path];
}

std::uint64_t& PositionOf(platform::File& file) {
  return state->writers[file.native()].position;
}

// A file's times as the test has them read.
platform::FileInfo Stamped(platform::FileInfo info) {
  if (state->fileTimes && info.error == 0) info.modified = info.changed = *state->fileTimes;
  return info;
}

platform::OpenResult Open(const char* path, platform::Access access, platform::Share share,
                          platform::Disposition disposition) {
  std::optional<Fault> fault = Take(Call::kOpen, path);
  if (fault == Fault::kFail) return {platform::File(), kInjected, false, {}};
  // Read before the open: on Windows the open file can't be read beside its writer. Only a
  // regular file: opening a FIFO would wait for its writer.
  std::error_code error;
  bool existed = std::filesystem::exists(path, error);
  std::vector<std::uint8_t> contents;
  if (std::filesystem::is_regular_file(path, error)) {
    std::ifstream before(path, std::ios::binary);
    contents.assign(std::istreambuf_iterator<char>(before), std::istreambuf_iterator<char>());
  }
  platform::OpenResult opened = System().openFile(path, access, share, disposition);
  if (opened.file.is_open() && access == platform::Access::kWrite) {
    state->writers[opened.file.native()] = {path, 0};
    FileHistory& history = state->written[path];
    history = FileHistory{};
    history.existedBefore = existed && !opened.created;
    history.nameDurable = !opened.created;
    history.durable = opened.created ? std::vector<std::uint8_t>{} : contents;
    history.current = history.durable;
  }
  opened.info = Stamped(opened.info);
  if (opened.file.is_open()) {
    state->paths[opened.file.native()] = path;
    state->blind.erase(opened.file.native());  // a handle that was closed since
    if (fault) {
      state->blind.insert(opened.file.native());
      opened.info = {.error = kInjected};
    }
  }
  return opened;
}

platform::FileInfo Info(platform::File& file) {
  if (Take(Call::kInfo, file) || state->blind.count(file.native())) {
    platform::FileInfo failed;
    failed.error = kInjected;
    return failed;
  }
  return Stamped(System().infoOf(file));
}

// A read at the file's position, or at |offset| where it is given: both are the one call "read".
platform::Transfer ReadSomewhere(platform::File& file, std::optional<std::uint64_t> offset,
                                 void* buffer, std::size_t size) {
  if (std::optional<Fault> fault = Take(Call::kRead, file)) {
    if (*fault == Fault::kFail) return {0, kInjected};
    size /= 2;  // ends early, as the file would
  }
  return offset ? System().readAt(file, *offset, buffer, size) : System().read(file, buffer, size);
}

platform::Transfer Read(platform::File& file, void* buffer, std::size_t size) {
  return ReadSomewhere(file, std::nullopt, buffer, size);
}

platform::Transfer ReadAt(platform::File& file, std::uint64_t offset, void* buffer,
                          std::size_t size) {
  return ReadSomewhere(file, offset, buffer, size);
}

// A write at the file's position, or at |offset| where it is given: both are the one call "write".
platform::Transfer WriteSomewhere(platform::File& file, std::optional<std::uint64_t> offset,
                                  const void* buffer, std::size_t size) {
  std::optional<Fault> fault = Take(Call::kWrite, file);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  Record& record = state->records.back();
  auto writer = state->writers.find(file.native());
  record.offset = offset ? *offset : writer == state->writers.end() ? 0 : writer->second.position;
  record.size = size;
  record.zeros = std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
  if (fault == Fault::kFail) return {0, kInjected};
  if (fault == Fault::kStop) state->stopped = true;
  if (state->stopped) return {0, platform::kInterrupted};
  // Two bytes at most: a header cut anywhere after its version field would still be whole.
  if (fault) size = std::min(size / 2, std::size_t{2});
  platform::Transfer written =
      offset ? System().writeAt(file, *offset, buffer, size) : System().write(file, buffer, size);
  if (FileHistory* history = HistoryOf(file)) {
    if (offset) PositionOf(file) = *offset;
    history->pending.push_back({PositionOf(file), {bytes, bytes + written.moved}, false});
    Apply(history->pending.back(), history->current);
    PositionOf(file) += written.moved;
  }
  if (fault && written.error == 0) written.error = kDiskFull;  // a disk that filled
  return written;
}

platform::Transfer Write(platform::File& file, const void* buffer, std::size_t size) {
  return WriteSomewhere(file, std::nullopt, buffer, size);
}

platform::Transfer WriteAt(platform::File& file, std::uint64_t offset, const void* buffer,
                           std::size_t size) {
  return WriteSomewhere(file, offset, buffer, size);
}

void StartWriteBack(platform::File& file, std::uint64_t offset, std::uint64_t size) {
  Take(Call::kStartWriteBack, file);
  System().startWriteBack(file, offset, size);
}

platform::ErrorCode Flush(platform::File& file) {
  if (Take(Call::kFlush, file)) return kInjected;
  platform::ErrorCode error = System().flush(file);
  if (FileHistory* history = HistoryOf(file); history && error == 0) {
    history->durable = history->current;
    history->pending.clear();
  }
  return error;
}

platform::ErrorCode SetEnd(platform::File& file, std::uint64_t length) {
  if (Take(Call::kSetEnd, file)) return kInjected;
  state->records.back().offset = length;
  platform::ErrorCode error = System().setEndOfFile(file, length);
  if (FileHistory* history = HistoryOf(file); history && error == 0) {
    history->pending.push_back({length, {}, true});
    Apply(history->pending.back(), history->current);
  }
  return error;
}

platform::ErrorCode SetModified(platform::File& file, std::int64_t modified) {
  if (Take(Call::kSetTime, file)) return kInjected;
  return System().setModified(file, modified);
}

platform::ErrorCode Close(platform::File& file) {
  std::optional<Fault> fault = Take(Call::kClose, file);
  state->writers.erase(file.native());
  state->paths.erase(file.native());
  platform::ErrorCode error = System().close(file);  // the handle goes either way
  return fault ? kInjected : error;
}

platform::ErrorCode Remove(platform::File& file, const char* path) {
  if (Take(Call::kRemove, file)) {
    state->writers.erase(file.native());
    state->paths.erase(file.native());
    System().close(file);
    return kInjected;
  }
  state->writers.erase(file.native());
  state->paths.erase(file.native());
  platform::ErrorCode error = System().removeCreated(file, path);
  if (error == 0) state->written.erase(path);
  return error;
}

platform::ErrorCode FlushFolder(const char* path) {
  if (Take(Call::kFlushFolder, path)) return kInjected;
  platform::ErrorCode error = System().flushFolderOf(path);
  // A folder flushed keeps the name of every file in it, made before the flush.
  if (error == 0) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    for (auto& [name, history] : state->written) {
      if (std::filesystem::path(name).parent_path() == folder) history.nameDurable = true;
    }
  }
  return error;
}

// The model of a file system whose flush vouches for its files (ext4, say), or of one whose flush
// can't, wherever the run's own lies: every file open for writing keeps what it holds, the names
// stay as they are. A fault makes it one with an error to report.
bool FlushFileSystem(platform::File& file) {
  auto through = state->writers.find(file.native());
  state->fileSystemFlushes.push_back(through == state->writers.end() ? "" : through->second.path);
  const bool failed = Take(Call::kFlushFileSystem, state->fileSystemFlushes.back()).has_value();
  state->records.back().vouched = !failed && state->fileSystemsVouch;
  if (failed || !state->fileSystemsVouch) return false;
  for (const auto& [handle, writer] : state->writers) {
    FileHistory& history = state->written[writer.path];
    history.durable = history.current;
    history.pending.clear();
  }
  return true;
}

void Box(const char* text, const char* caption) {
  Take(Call::kBox);
  // Never the real one: a test must not wait for a click.
  (void)text;
  (void)caption;
}

std::unique_ptr<std::uint16_t[]> Allocate(std::size_t count) {
  if (Take(Call::kAllocate)) return nullptr;
  return System().allocateWords(count);
}

platform::MemoryLimit Memory() {
  return state->memory ? *state->memory : System().availableMemory();
}

std::int64_t ClockNow() {
  return state->clock ? state->clock() : System().fileClockNow();
}

platform::ErrorCode MakeFolder(const char* path) {
  if (Take(Call::kMakeFolder)) return kInjected;
  return System().makeFolder(path);
}

// A fault fails the replace as the system's would: the new file removed, the old one left.
platform::ErrorCode Replace(platform::File& file, const char* from, const char* to) {
  std::optional<Fault> fault = Take(Call::kReplace, file);
  state->writers.erase(file.native());
  state->paths.erase(file.native());
  if (fault) {
    System().removeCreated(file, from);
    state->written.erase(from);
    return kInjected;
  }
  return System().replaceCreated(file, from, to);
}

// A batch makes its calls from many threads at once: the layer takes them one at a time.
std::recursive_mutex callsMutex;

template <auto function>
struct OneAtATime;
template <typename Result, typename... Args, Result (*function)(Args...)>
struct OneAtATime<function> {
  static Result Call(Args... args) {
    std::lock_guard lock(callsMutex);
    return function(args...);
  }
};

constexpr platform::FileSystem kLayer = {
    OneAtATime<Open>::Call,
    OneAtATime<Info>::Call,
    OneAtATime<Read>::Call,
    OneAtATime<ReadAt>::Call,
    OneAtATime<Write>::Call,
    OneAtATime<WriteAt>::Call,
    OneAtATime<StartWriteBack>::Call,
    OneAtATime<Flush>::Call,
    OneAtATime<SetEnd>::Call,
    OneAtATime<SetModified>::Call,
    OneAtATime<Close>::Call,
    OneAtATime<Remove>::Call,
    OneAtATime<FlushFolder>::Call,
    OneAtATime<FlushFileSystem>::Call,
    OneAtATime<Box>::Call,
    OneAtATime<Allocate>::Call,
    OneAtATime<Memory>::Call,
    OneAtATime<MakeFolder>::Call,
    OneAtATime<ClockNow>::Call,
    OneAtATime<Replace>::Call,
};

}  // namespace

const char* NameOf(Call call) {
  static const char* const names[] = {"open",       "info",     "read",         "write",
                                      "write-back", "flush",    "cut",          "set time",
                                      "close",      "remove",   "flush folder", "flush file system",
                                      "box",        "allocate", "make folder",  "replace"};
  return names[static_cast<int>(call)];
}

bool CanFail(Call call) {
  return call != Call::kStartWriteBack && call != Call::kBox;
}

bool CanBeShort(Call call) {
  return call == Call::kOpen || call == Call::kRead || call == Call::kWrite;
}

FileLayer::FileLayer() {
  state = new State;
  platform::UseFileSystem(&kLayer);
}

FileLayer::~FileLayer() {
  platform::UseFileSystem(nullptr);
  delete state;
  state = nullptr;
}

void FileLayer::Pause() {
  platform::UseFileSystem(nullptr);
}

void FileLayer::Resume() {
  platform::UseFileSystem(&kLayer);
}

void FileLayer::Arm(int k, Fault fault) {
  state->calls.clear();
  state->records.clear();
  state->armedAt = k;
  state->fault = fault;
  state->fired = false;
  state->stopped = false;
  state->written.clear();
  state->fileSystemFlushes.clear();
}

void FileLayer::BeforeFault(std::function<void()> act) {
  state->beforeFault = std::move(act);
}

const std::vector<Call>& FileLayer::calls() const {
  return state->calls;
}

const std::vector<Record>& FileLayer::records() const {
  return state->records;
}

bool FileLayer::fired() const {
  return state->fired;
}

const std::vector<std::string>& FileLayer::fileSystemFlushes() const {
  return state->fileSystemFlushes;
}

const std::map<std::string, FileHistory>& FileLayer::written() const {
  return state->written;
}

void FileLayer::FileSystemsVouch(bool vouch) {
  state->fileSystemsVouch = vouch;
}

void FileLayer::LimitMemory(platform::MemoryLimit limit) {
  state->memory = limit;
}

void FileLayer::SetFileClock(std::function<std::int64_t()> now) {
  state->clock = std::move(now);
}

void FileLayer::StampFiles(std::optional<std::int64_t> time) {
  state->fileTimes = time;
}

void Apply(const FileHistory::Change& change, std::vector<std::uint8_t>& bytes) {
  if (change.cut) {
    bytes.resize(change.offset);
    return;
  }
  if (bytes.size() < change.offset + change.bytes.size()) {
    bytes.resize(change.offset + change.bytes.size());
  }
  std::copy(change.bytes.begin(), change.bytes.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(change.offset));
}

std::vector<std::optional<std::vector<std::uint8_t>>> SurvivingStates(const FileHistory& history) {
  auto apply = [&history](auto keep) {
    std::vector<std::uint8_t> bytes = history.durable;
    for (std::size_t i = 0; i < history.pending.size(); ++i) {
      if (keep(i)) Apply(history.pending[i], bytes);
    }
    return bytes;
  };
  std::vector<std::optional<std::vector<std::uint8_t>>> states;
  if (!history.nameDurable) states.push_back(std::nullopt);
  states.push_back(apply([](std::size_t) { return false; }));
  states.push_back(apply([](std::size_t) { return true; }));
  for (std::size_t lost = 0; lost < history.pending.size(); ++lost) {
    states.push_back(apply([lost](std::size_t i) { return i != lost; }));
    states.push_back(apply([lost](std::size_t i) { return i == lost; }));
  }
  return states;
}

}  // namespace layer
