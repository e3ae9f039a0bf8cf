#pragma once
// What bounds the memory and the processors of a process, worked out from text and numbers alone:
// the pure part of AvailableMemory and Processors (process.h), and the lines of the mount table
// that it reads (which FlushFileSystemOf reads too, file.h). It is built on every system, so that
// its unit tests run in both builds.
//
// On Linux the limit that ends a process (the kernel's OOM killer, not a failed allocation) is set
// on its control group or on any group above it, and two files tell where those groups are:
//
//   /proc/self/cgroup     a line "ID:CONTROLLERS:PATH" per hierarchy; cgroup v1's memory
//                         hierarchy names "memory" among its controllers, v2's line is "0::PATH"
//   /proc/self/mountinfo  a line per mount: field 4 is the folder of the hierarchy at its root,
//                         field 5 the mount point; after the field "-" come the type ("cgroup" or
//                         "cgroup2"), the source and the super options (v1: its controllers)
//
// PATH is relative to the root of the process's cgroup namespace, and so is field 4: inside a
// container with a namespace of its own, PATH is "/" and the mount point is the container's own
// group, which holds the container's limit. A group's limit is its file memory.max on v2 ("max"
// for none) and memory.limit_in_bytes on v1, where a value near 2^63 is none. Its CPU quota is
// cpu.max on v2 ("QUOTA PERIOD" in microseconds, "max" for none) and cpu.cfs_quota_us over
// cpu.cfs_period_us on v1 (-1 for none), in the hierarchy of the "cpu" controller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// An amount of memory and what sets it, to be named in a refusal: "the physical memory", "the
/// memory limit of its control group" and the like.
struct MemoryLimit {
  std::uint64_t bytes = 0;  // 0 where it can't be told
  const char* source = "";
};

/// The tighter of |a| and |b|; a limit of 0 bytes is none. |a| where they are equal.
MemoryLimit Tighter(MemoryLimit a, MemoryLimit b);

/// The refusal of |bytes| for |what| that are more than |memory|: "can't allocate N bytes for
/// WHAT: SOURCE is M bytes"; empty where they fit or no limit is known.
std::string BeyondMemory(const MemoryLimit& memory, std::uint64_t bytes, const std::string& what);

/// A line of /proc/self/mountinfo: the mount's id (field 1), the folder of its file system that
/// it shows (field 4) and where (field 5), both unescaped, and after the field "-" the file
/// system's type and its super options.
struct MountLine {
  std::string_view id;
  std::string root;
  std::string point;
  std::string_view type;
  std::string_view options;
};

/// The whole lines of |mountinfo| (the text of /proc/self/mountinfo), which they point into.
std::vector<MountLine> MountLines(std::string_view mountinfo);

/// The whole text of the file at |path|, or nothing where it can't be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

/// The smallest memory limit set on the control group that |cgroups| (the text of
/// /proc/self/cgroup) names and on each group above it up to the mount point, found through the
/// mounts of |mountinfo| (the text of /proc/self/mountinfo) and the files that |read| gives. Both
/// hierarchies count where both are mounted. A file that is missing or does not hold a number
/// sets no limit; nothing where no group sets one.
std::optional<std::uint64_t> CgroupMemoryLimit(std::string_view cgroups, std::string_view mountinfo,
                                               const ReadText& read);

/// The smallest CPU quota, in processors (1.5 for 150 ms of CPU time in each 100 ms), set on the
/// control group that |cgroups| names and on each group above it, found as CgroupMemoryLimit
/// finds memory limits. Nothing where no group sets one or its files can't be read.
std::optional<double> CgroupCpuLimit(std::string_view cgroups, std::string_view mountinfo,
                                     const ReadText& read);

}  // namespace platform
