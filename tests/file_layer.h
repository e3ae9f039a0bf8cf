#pragma once
// A test layer in front of the system's file calls, after SQLite's test VFS: it records every call
// of a run, can make the k-th fail or come up short, or stop the run there as a crash would, and
// keeps what a power loss at that instant could leave of each file written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace layer {

enum class Call {
  kOpen,
  kInfo,
  kRead,
  kWrite,
  kStartWriteBack,
  kFlush,
  kSetEnd,
  kSetTime,
  kClose,
  kRemove,
  kFlushFolder,
  kFlushFileSystem,
  kBox,
  kAllocate,
  kMakeFolder,
  kReplace,
};

const char* NameOf(Call call);

/// Whether a failure of |call| is something the caller can see (the void calls can only crash).
bool CanFail(Call call);

/// Whether |call| can also come up short: it moves bytes, or it opens a file and tells what it is.
bool CanBeShort(Call call);

enum class Fault {
  kFail,   // the call fails (an allocation returns null)
  kShort,  // a read ends early, half-way, as at the end of the file; a write moves a byte or two
           // and fails; an open opens the file but nothing can tell what it is, neither the open
           // nor a later InfoOf (on Windows those are calls of their own)
  kCrash,  // the run stops before the call, with no clean-up: CrashHere is thrown
  kStop,   // writes only: a stop is asked for, which cuts this write and every later one short
           // (kInterrupted), as the system's file calls are after a stop
  kNone,   // the call goes on as usual: only BeforeFault's act strikes there
};

/// One call as the layer saw it, for the checks of an order: on which file (the path it was
/// opened by; for a flush of a folder, the file whose folder it is), and where a write or a cut
/// went.
struct Record {
  Call call;
  std::string path;          // empty where no open that the layer saw names the file
  std::uint64_t offset = 0;  // a write's first byte; a cut's new length
  std::uint64_t size = 0;    // the bytes that a write was given
  bool zeros = false;        // a write of zeros alone
  bool vouched = true;       // false for a flush of a file system that vouched for nothing
};

/// Thrown by the layer where a run is to stop as a crash would.
struct CrashHere {};

/// What a file written by the run holds for sure (as of its last flush), and the changes made
/// since, any of which a power loss may undo.
struct FileHistory {
  bool existedBefore = false;
  bool nameDurable = true;  // false for a new file until its folder is flushed
  std::vector<std::uint8_t> durable;
  std::vector<std::uint8_t> current;  // what it holds now, followed write by write
  struct Change {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;  // written at offset
    bool cut;                         // or: the file cut to |offset| bytes
  };
  std::vector<Change> pending;
};

/// While it lives, every platform call goes through the layer.
class FileLayer {
 public:
  FileLayer();
  ~FileLayer();
  FileLayer(const FileLayer&) = delete;
  FileLayer& operator=(const FileLayer&) = delete;

  /// Applies |fault| to the |k|-th call from now (1 is the next one), once, and forgets the calls
  /// and files recorded so far.
  void Arm(int k, Fault fault);

  /// Runs |act| just before the armed fault strikes (another program's move onto a path, say).
  void BeforeFault(std::function<void()> act);

  /// The calls since the last Arm.
  const std::vector<Call>& calls() const;
  const std::vector<Record>& records() const;
  bool fired() const;

  /// The path of the file that each flush of a whole file system since the last Arm went through.
  const std::vector<std::string>& fileSystemFlushes() const;

  /// The files opened for writing since the last Arm, by path.
  const std::map<std::string, FileHistory>& written() const;

  /// Whether a flush of a whole file system vouches for its files from now on (as ext4's does), or
  /// comes back false (as Windows' or NFS's would); it vouches unless told.
  void FileSystemsVouch(bool vouch);

  /// Takes the layer out of the way of every call until Resume: for a run on several threads,
  /// which the layer, keeping no lock, can't follow.
  void Pause();
  void Resume();

  /// Makes AvailableMemory give |limit| from now on instead of the system's answer. It is no call
  /// that the layer counts: it can neither fail nor come up short.
  void LimitMemory(platform::MemoryLimit limit);

  /// Makes FileClockNow give what |now| says from now on; like LimitMemory, no call counted.
  void SetFileClock(std::function<std::int64_t()> now);

  /// Makes every file's modification and change time read |time| (a coarse file system, whose
  /// times the test sets), or their own again for nothing.
  void StampFiles(std::optional<std::int64_t> time);
};

/// Applies |change| to |bytes|.
void Apply(const FileHistory::Change& change, std::vector<std::uint8_t>& bytes);

/// Every state that a power loss could leave of a file with |history|: its durable content with
/// none, all, all but one, or only one of the pending changes applied; nullopt stands for no file.
std::vector<std::optional<std::vector<std::uint8_t>>> SurvivingStates(const FileHistory& history);

}  // namespace layer
