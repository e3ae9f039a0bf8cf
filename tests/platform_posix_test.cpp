// The POSIX backend's own promises: share modes hold between processes and across links, the
// process's own limits bound the memory it may use, its control group's CPU quota bounds its
// processors, and reads gather a stream that arrives in pieces.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/memory_limit.h"
#include "platform/posix_internal.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace {

using platform::Access;
using platform::Disposition;
using platform::Share;

// Interruptions are held back only where a handler reads the table of open files, which only
// CleanUpOnInterrupt's does: a batch, which stops on a flag, spares the two calls of every hold.
TEST(PosixInterruptsHeld, OnlyUnderTheCleanUpHandler) {
  auto blocked = [] {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
           sigismember(&now, SIGHUP) == 1;
  };
  // In a child of its own: the handlers set up stay for the rest of a process.
  EXPECT_EXIT(
      {
        bool right = !blocked();
        {
          platform::posix::InterruptsHeld held;
          right = right && !blocked();
        }
        std::atomic<bool> stop{false};
        platform::StopOnInterrupt(&stop);
        {
          platform::posix::InterruptsHeld held;
          right = right && !blocked();
        }
        platform::CleanUpOnInterrupt("test", "image");
        {
          platform::posix::InterruptsHeld held;
          right = right && blocked();
        }
        right = right && !blocked();
        std::_Exit(right ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// After a stop is asked for, a write is refused, for it might wait on a stream for ever; a folder's
// flush is not, so that the images whose headers were written before the stop keep their names.
TEST(PosixStop, RefusesWritesButFlushesFolders) {
  TempDir dir;
  const std::string file = dir / "image.img";
  // In a child of its own: the handlers set up stay for the rest of a process.
  EXPECT_EXIT(
      {
        std::atomic<bool> stop{false};
        platform::StopOnInterrupt(&stop);
        platform::OpenResult opened = platform::OpenFile(file.c_str(), Access::kWrite, Share::kRead,
                                                         Disposition::kOpenAlways);
        raise(SIGINT);
        const std::uint8_t byte = 1;
        bool right = opened.file.is_open() && stop.load() &&
                     platform::Write(opened.file, &byte, 1).error == platform::kInterrupted &&
                     platform::FlushFolderOf(file.c_str()) == 0;
        std::_Exit(right ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Each system error that a record may name has its code; the rest are "other".
TEST(PosixErrors, EachMapsToItsFailureCode) {
  const std::pair<platform::ErrorCode, FailureCode> cases[] = {
      {ENOSPC, FailureCode::kNoSpace},
      {EDQUOT, FailureCode::kNoSpace},
      {EFBIG, FailureCode::kNoSpace},
      {EACCES, FailureCode::kPermission},
      {EPERM, FailureCode::kPermission},
      {EROFS, FailureCode::kReadOnly},
      {EIO, FailureCode::kIoError},
      {ENOENT, FailureCode::kNotFound},
      {ENOTDIR, FailureCode::kNotFound},
      {ENOMEM, FailureCode::kMemory},
      {EBUSY, FailureCode::kInUse},
      {platform::kSharingViolation, FailureCode::kInUse},
      {platform::kInterrupted, FailureCode::kInterrupted},
      {EINVAL, FailureCode::kOther},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(platform::FailureCodeOf(error), code) << platform::DescribeError(error);
  }
}

// An interruption's clean-up of a new file that someone replaced meanwhile says that what the path
// names now is left as it is, and leaves it.
TEST(PosixStop, AFileMovedOntoANewImageIsNamedAndLeft) {
  TempDir dir;
  const std::string image = dir / "image.img";
  const std::string theirs = dir / "theirs";
  PutFile(theirs, {'t', 'h', 'e', 'i', 'r', 's'});
  // In a child of its own: the handlers set up stay for the rest of a process.
  EXPECT_EXIT(
      {
        platform::CleanUpOnInterrupt("test", image.c_str());
        platform::OpenResult opened = platform::OpenFile(image.c_str(), Access::kWrite,
                                                         Share::kWrite, Disposition::kOpenAlways);
        if (!opened.file.is_open() || !opened.created) std::_Exit(1);
        std::filesystem::rename(theirs, image);
        raise(SIGINT);
        std::_Exit(1);
      },
      testing::KilledBySignal(SIGINT),
      "interrupted; another file is at the path and is left as it is");
  EXPECT_EQ(GetFile(image), (std::vector<std::uint8_t>{'t', 'h', 'e', 'i', 'r', 's'}));
}

// RemoveCreated removes a regular file that the path still names and nothing else, even when a
// caller wrongly believes it made the file: a device, a FIFO or a symbolic link put in its place
// stays.
TEST(PosixRemoval, RemovesNothingButARegularFileThePathStillNames) {
  TempDir dir;
  const std::string target = dir / "target";
  PutFile(target, {1, 2, 3});
  struct Case {
    const char* name;
    bool (*make)(const std::string& path, const std::string& target);
    bool removed;
  };
  const Case cases[] = {
      {"regular", [](const std::string& p, const std::string&) { return PutFile(p, {1}), true; },
       true},
      {"fifo",
       [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0666) == 0; },
       false},
      {"link",
       [](const std::string& p, const std::string& t) {
         return symlink(t.c_str(), p.c_str()) == 0;
       },
       false},
      // A private node, never the machine's own: made only where the test may (root).
      {"device",
       [](const std::string& p, const std::string&) {
         return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (!c.make(path, target)) {
      std::printf("skipped %s: can't be made here\n", c.name);
      continue;
    }
    // A FIFO opens for writing once it has a reader.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    platform::OpenResult opened =
        platform::OpenFile(path.c_str(), Access::kWrite, Share::kWrite, Disposition::kOpenAlways);
    ASSERT_TRUE(opened.file.is_open()) << platform::DescribeError(opened.error);
    platform::ErrorCode error = platform::RemoveCreated(opened.file, path.c_str());
    if (reader >= 0) close(reader);
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(path)), c.removed);
    EXPECT_EQ(error == 0, c.removed);
  }
  EXPECT_TRUE(std::filesystem::exists(target));
}

// Two writers never share a file within the process, whatever their share modes. The suite also
// runs this where the file system has no open-file-description locks (tests/CMakeLists.txt), so
// that the table of open handles alone must keep the second one out.
TEST(PosixShareModes, OneWriterPerFileWithinTheProcess) {
  TempDir dir;
  const std::string image = dir / "image.img";
  const std::string link = dir / "link.img";
  PutFile(image, {1, 2, 3});
  ASSERT_EQ(::link(image.c_str(), link.c_str()), 0);
  platform::OpenResult first =
      platform::OpenFile(image.c_str(), Access::kWrite, Share::kWrite, Disposition::kOpenAlways);
  ASSERT_TRUE(first.file.is_open());
  for (const std::string& path : {image, link}) {
    platform::OpenResult second =
        platform::OpenFile(path.c_str(), Access::kWrite, Share::kWrite, Disposition::kOpenAlways);
    EXPECT_FALSE(second.file.is_open()) << path;
    EXPECT_EQ(second.error, platform::kSharingViolation) << path;
  }
  EXPECT_EQ(platform::Close(first.file), 0);
  platform::OpenResult after =
      platform::OpenFile(link.c_str(), Access::kWrite, Share::kWrite, Disposition::kOpenAlways);
  EXPECT_TRUE(after.file.is_open());
}

// Threads that open one file for writing at the same instant: exactly one of them holds it,
// however their opens interleave with the table's check and insertion. Run without file locks
// too, where the table alone decides.
TEST(PosixShareModes, OneWriterPerFileAmongRacingThreads) {
  TempDir dir;
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    const std::string image = dir / ("image" + std::to_string(round) + ".img");
    if (round % 2 == 1) PutFile(image, {1, 2, 3});  // created by one of them, or there already
    std::latch start(kThreads), attempted(kThreads);
    std::atomic<int> holders{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        platform::OpenResult opened = platform::OpenFile(image.c_str(), Access::kWrite,
                                                         Share::kWrite, Disposition::kOpenAlways);
        if (opened.file.is_open()) ++holders;
        attempted.arrive_and_wait();  // every open is made while the others still hold theirs
        if (opened.file.is_open()) {
          EXPECT_EQ(platform::Close(opened.file), 0);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(holders.load(), 1) << "round " << round;
  }
}

// Every pair of opens of one file, the second within the process of the first and from another
// process, is decided by the rule of share modes alone: each handle shares the other's access,
// and two writers never share a file. Within the process the table and the marks decide (each
// handle is a description of its own), between processes the marks alone; and they go with the
// process that held them.
TEST(PosixShareModes, EveryPairWithinAndBetweenProcesses) {
  struct Mode {
    Access access;
    Share share;
  };
  std::vector<Mode> modes;
  for (Access access : {Access::kRead, Access::kWrite}) {
    for (Share share : {Share::kNone, Share::kRead, Share::kWrite, Share::kReadWrite}) {
      modes.push_back({access, share});
    }
  }
  auto shares = [](Share share, Access access) {
    return (int(share) & int(access == Access::kRead ? Share::kRead : Share::kWrite)) != 0;
  };
  auto allowed = [&](Mode first, Mode second) {
    return shares(first.share, second.access) && shares(second.share, first.access) &&
           !(first.access == Access::kWrite && second.access == Access::kWrite);
  };
  auto open = [](const std::string& path, Mode mode) {
    return platform::OpenFile(path.c_str(), mode.access, mode.share, Disposition::kOpenAlways);
  };
  auto expectDecided = [](const platform::OpenResult& second, bool expected) {
    EXPECT_EQ(second.file.is_open(), expected);
    if (!expected) {
      EXPECT_EQ(second.error, platform::kSharingViolation);
    }
  };
  TempDir dir;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    paths.push_back(dir / ("held" + std::to_string(i)));
    PutFile(paths.back(), {1, 2, 3});
  }
  for (std::size_t i = 0; i < modes.size(); ++i) {
    for (std::size_t j = 0; j < modes.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "within, held in mode " << i << ", opened in mode " << j);
      platform::OpenResult held = open(paths[i], modes[i]);
      ASSERT_TRUE(held.file.is_open());
      expectDecided(open(paths[i], modes[j]), allowed(modes[i], modes[j]));
    }
  }

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Holds each file in its own mode until the parent has tried its opens.
    std::vector<platform::OpenResult> held;
    char byte = 'y';
    for (std::size_t i = 0; i < modes.size(); ++i) {
      held.push_back(open(paths[i], modes[i]));
      if (!held.back().file.is_open()) byte = 'n';
    }
    if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1) _exit(2);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  for (std::size_t i = 0; i < modes.size(); ++i) {
    for (std::size_t j = 0; j < modes.size(); ++j) {
      SCOPED_TRACE(testing::Message() << "between, held in mode " << i << ", opened in mode " << j);
      expectDecided(open(paths[i], modes[j]), allowed(modes[i], modes[j]));
    }
  }
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  for (const std::string& path : paths) {
    EXPECT_TRUE(open(path, {Access::kWrite, Share::kNone}).file.is_open()) << path;
  }
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(PosixShareModes, ALinkIsTheSameFile) {
  TempDir dir;
  const std::string scan = dir / "scan.spm";
  PutFile(scan, {1, 2, 3});
  std::filesystem::create_hard_link(scan, dir / "hard");
  std::filesystem::create_symlink(scan, dir / "soft");
  platform::OpenResult held =
      platform::OpenFile(scan.c_str(), Access::kRead, Share::kWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(held.file.is_open());
  for (const char* name : {"hard", "soft"}) {
    SCOPED_TRACE(name);
    std::string link = dir / name;
    EXPECT_EQ(
        platform::OpenFile(link.c_str(), Access::kWrite, Share::kWrite, Disposition::kOpenAlways)
            .error,
        platform::kSharingViolation);
  }
}

// AddressSanitizer maps its shadow memory, terabytes of address space, as the process starts.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
constexpr bool kShadowMemory = __has_feature(address_sanitizer);
#else
constexpr bool kShadowMemory = false;
#endif

// What a child process told: its status and what it wrote.
struct Told {
  int status = -1;
  std::string said;
};

// Runs |find| in a child process once |start| has run in the parent, given the child's id, and
// gathers what the child says; one whose |find| gives nothing exits with 2.
Told AskChild(const std::function<std::optional<std::string>()>& find,
              const std::function<void(pid_t)>& start = {}) {
  Told told;
  int go[2], ends[2];
  if (pipe(go) != 0) return told;
  if (pipe(ends) != 0) ends[0] = ends[1] = -1;
  const pid_t child = ends[0] < 0 ? -1 : fork();
  if (child < 0) {
    for (int fd : {go[0], go[1], ends[0], ends[1]}) {
      if (fd >= 0) close(fd);
    }
    return told;
  }
  if (child == 0) {
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(4);
    std::optional<std::string> said = find();
    if (!said) _exit(2);
    _exit(write(ends[1], said->data(), said->size()) == static_cast<ssize_t>(said->size()) ? 0 : 3);
  }
  close(go[0]);
  close(ends[1]);
  if (start) start(child);
  bool went = write(go[1], "g", 1) == 1;
  close(go[1]);
  char buffer[256];
  for (ssize_t n; went && (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
    told.said.append(buffer, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  if (waitpid(child, &told.status, 0) != child) told.status = -1;
  return told;
}

TEST(PosixAvailableMemory, TheAddressSpaceAndDataLimitsCount) {
  if (kShadowMemory) {
    GTEST_SKIP() << "under AddressSanitizer any limit below the physical memory is one that its "
                    "shadow memory is past already, and its next allocation fails";
  }
  struct Case {
    int resource;
    const char* source;
  } cases[] = {
      {RLIMIT_AS, "the address-space limit (RLIMIT_AS)"},
      {RLIMIT_DATA, "the data-segment limit (RLIMIT_DATA)"},
  };
  // Just under what the process may use now, so that the new limit is the tightest.
  const std::uint64_t limit = platform::AvailableMemory().bytes - (1 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The limit would bind the test itself: only a child of it lowers its own.
    Told told = AskChild([&]() -> std::optional<std::string> {
      struct rlimit lowered {};
      getrlimit(c.resource, &lowered);
      lowered.rlim_cur = static_cast<rlim_t>(limit);
      if (setrlimit(c.resource, &lowered) != 0) return std::nullopt;
      platform::MemoryLimit available = platform::AvailableMemory();
      return std::to_string(available.bytes) + " " + available.source;
    });
    EXPECT_EQ(told.status, 0);
    EXPECT_EQ(told.said, std::to_string(limit) + " " + c.source);
  }
}

TEST(PosixRead, GathersAStreamThatArrivesInPieces) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      char piece[37];
      std::fill(std::begin(piece), std::end(piece), static_cast<char>(i));
      ASSERT_EQ(write(ends[1], piece, sizeof piece), static_cast<ssize_t>(sizeof piece));
      std::this_thread::yield();
    }
    close(ends[1]);
  });
  platform::File stream(ends[0]);
  platform::FileInfo size = platform::InfoOf(stream);
  EXPECT_FALSE(size.regular);
  EXPECT_EQ(size.error, 0);
  std::vector<char> buffer(5000);
  platform::Transfer read = platform::Read(stream, buffer.data(), buffer.size());
  writer.join();
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.moved, 3700u);
  EXPECT_EQ(buffer[3699], 99);
}

#if defined(__linux__)
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the comma-separated |names| hold |name|.
bool Lists(std::string_view names, std::string_view name) {
  for (;;) {
    std::size_t comma = names.find(',');
    if (names.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) return false;
    names.remove_prefix(comma + 1);
  }
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A group of the cpu controller of the test's own, below the one that the test runs in (cgroup
// v2's, or v1's cpu hierarchy), with a quota of 1.5 processors. Removed with what it enabled on
// every way out; one left by a run that was killed goes when the next one is made.
class CpuQuotaGroup {
 public:
  // The group, or why there is none in |why|.
  static std::optional<CpuQuotaGroup> Make(std::string& why) {
    const std::string cgroups = ReadText("/proc/self/cgroup").value_or("");
    const std::string mountinfo = ReadText("/proc/self/mountinfo").value_or("");
    for (bool v2 : {true, false}) {
      std::optional<std::string> parent = OwnFolder(cgroups, mountinfo, v2);
      if (!parent) continue;
      CpuQuotaGroup group;
      group.v2_ = v2;
      if (v2) {
        if (ReadText(*parent + "/cgroup.controllers").value_or("").find("cpu") == std::string::npos)
          continue;
        const std::string control = *parent + "/cgroup.subtree_control";
        if (ReadText(control).value_or("").find("cpu") == std::string::npos) {
          if (!WriteText(control, "+cpu")) continue;  // EBUSY: the parent holds processes
          group.enabled_ = control;
        }
      }
      RemoveLeftovers(*parent);
      group.folder_ = *parent + "/quelbex-test-" + std::to_string(getpid());
      group.parent_ = *parent;
      if (mkdir(group.folder_.c_str(), 0755) != 0) continue;
      bool quota = v2 ? WriteText(group.folder_ + "/cpu.max", "150000 100000")
                      : WriteText(group.folder_ + "/cpu.cfs_period_us", "100000") &&
                            WriteText(group.folder_ + "/cpu.cfs_quota_us", "150000");
      if (quota) return group;
    }
    why = "no cpu controller here lets this process make a group with a quota";
    return std::nullopt;
  }

  CpuQuotaGroup() = default;
  CpuQuotaGroup(CpuQuotaGroup&& other) noexcept
      : v2_(other.v2_),
        folder_(std::exchange(other.folder_, "")),
        parent_(other.parent_),
        enabled_(std::exchange(other.enabled_, "")) {}
  CpuQuotaGroup& operator=(CpuQuotaGroup&&) = delete;
  ~CpuQuotaGroup() {
    // Whatever is left goes back up first: a group can only go once it is empty.
    if (!folder_.empty()) {
      std::istringstream pids(ReadText(folder_ + "/cgroup.procs").value_or(""));
      for (std::string pid; pids >> pid;) WriteText(parent_ + "/cgroup.procs", pid);
      for (int attempt = 0; attempt < 100 && rmdir(folder_.c_str()) != 0 && errno == EBUSY;
           ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!enabled_.empty()) WriteText(enabled_, "-cpu");
  }

  bool Enter(pid_t pid) const { return WriteText(folder_ + "/cgroup.procs", std::to_string(pid)); }

 private:
  // The folder of this process's own group in v2, or in v1's cpu hierarchy.
  static std::optional<std::string> OwnFolder(const std::string& cgroups,
                                              const std::string& mountinfo, bool v2) {
    std::istringstream lines(cgroups);
    for (std::string line; std::getline(lines, line);) {
      std::size_t first = line.find(':'), second = line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string_view controllers =
          std::string_view(line).substr(first + 1, second - first - 1);
      if (v2 ? line.compare(0, 3, "0::") != 0 : !Lists(controllers, "cpu")) continue;
      const std::string path = line.substr(second + 1);
      for (const platform::MountLine& mount : platform::MountLines(mountinfo)) {
        if (mount.type != (v2 ? "cgroup2" : "cgroup")) continue;
        if (!v2 && !Lists(mount.options, "cpu")) continue;
        if (mount.root != "/" && path != mount.root && !path.starts_with(mount.root + "/"))
          continue;
        std::string folder = mount.point + path.substr(mount.root == "/" ? 0 : mount.root.size());
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (std::filesystem::is_directory(folder)) return folder;
      }
    }
    return std::nullopt;
  }

  static void RemoveLeftovers(const std::string& parent) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("quelbex-test-") &&
          !std::filesystem::exists("/proc/" + name.substr(13))) {
        rmdir(entry.path().c_str());
      }
    }
  }

  bool v2_ = false;
  std::string folder_;
  std::string parent_;
  std::string enabled_;  // the parent's subtree_control, where this group enabled cpu in it
};

// The processors of a process count its control group's CPU quota, which the default -j follows.
TEST(PosixProcessors, TheControlGroupsCpuQuotaCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "making a control group needs root";
  std::string why;
  std::optional<CpuQuotaGroup> group = CpuQuotaGroup::Make(why);
  if (!group) GTEST_SKIP() << why;
  // Once it is in the group, the child tells the quota it finds, in thousandths of a processor.
  bool entered = false;
  Told told = AskChild(
      []() -> std::optional<std::string> {
        std::optional<double> quota = platform::Processors().quota;
        return quota ? std::to_string(static_cast<long>(*quota * 1000 + 0.5)) : "none";
      },
      [&](pid_t child) { entered = group->Enter(child); });
  ASSERT_TRUE(entered);
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(told.said, "1500");
}
#endif

}  // namespace
