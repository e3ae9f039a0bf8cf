#include "platform/memory_limit.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace platform {
namespace {

// cgroup v1 writes its "no limit" as the largest page count times the page size, just under 2^63
// (how far under depends on the page size). No machine has 2^62 bytes: anything above is none.
constexpr std::uint64_t kNoV1Limit = std::uint64_t{1} << 62;

struct CgroupMount {
  bool v2 = false;
  std::string root;   // the folder of the hierarchy that the mount shows at its point
  std::string point;  // where it is mounted
};

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

bool Lists(std::string_view commaSeparated, std::string_view name) {
  std::vector<std::string_view> names = Split(commaSeparated, ',');
  return std::find(names.begin(), names.end(), name) != names.end();
}

// mountinfo writes a space, a tab, a newline and a backslash in a path as \ooo.
std::string Unescape(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// The mounts of v2 and those of v1 that hold |controller|.
std::vector<CgroupMount> CgroupMounts(std::string_view mountinfo, std::string_view controller) {
  std::vector<CgroupMount> mounts;
  for (MountLine& mount : MountLines(mountinfo)) {
    if (mount.type == "cgroup2" || (mount.type == "cgroup" && Lists(mount.options, controller))) {
      mounts.push_back({mount.type == "cgroup2", std::move(mount.root), std::move(mount.point)});
    }
  }
  return mounts;
}

// The folder of the group at |path| below |mount|, where the mount shows that group.
std::optional<std::string> FolderOf(const CgroupMount& mount, std::string_view path) {
  std::string_view below = path;
  if (mount.root != "/") {
    if (path.substr(0, mount.root.size()) != mount.root) return std::nullopt;
    below.remove_prefix(mount.root.size());
    if (!below.empty() && below.front() != '/') return std::nullopt;  // "/a" is not above "/ab"
  }
  while (!below.empty() && below.back() == '/') below.remove_suffix(1);
  return mount.point + std::string(below);
}

// A whole number that fills |text| but for trailing blanks.
template <typename Number>
std::optional<Number> ParseWhole(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  Number number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> ParseLimit(std::string_view text, bool v2) {
  std::optional<std::uint64_t> bytes = ParseWhole<std::uint64_t>(text);  // none for v2's "max"
  if (bytes && !v2 && *bytes >= kNoV1Limit) return std::nullopt;
  return bytes;
}

// What one group's files say of its limit, nothing where they set none.
template <typename Value>
using GroupLimit = std::function<std::optional<Value>(const std::string& folder)>;

// The smallest limit on the group in |folder| and on every group above it up to |point|: a
// group's limit bounds all the groups below it, whatever they say themselves.
template <typename Value>
std::optional<Value> SmallestUpTo(std::string folder, const std::string& point,
                                  const GroupLimit<Value>& limitOf) {
  std::optional<Value> smallest;
  for (;;) {
    std::optional<Value> value = limitOf(folder);
    if (value && (!smallest || *value < *smallest)) smallest = value;
    std::size_t slash = folder.rfind('/');
    if (folder.size() <= point.size() || slash == std::string::npos || slash < point.size()) break;
    folder.resize(slash);
  }
  return smallest;
}

// The smallest limit of the groups that |cgroups| names in the hierarchies of |controller|, and
// of those above them; |limitOf| reads one group, told which hierarchy it is in (true for v2).
template <typename Value>
std::optional<Value> SmallestOfGroups(
    std::string_view cgroups, std::string_view mountinfo, std::string_view controller,
    const std::function<std::optional<Value>(const std::string&, bool v2)>& limitOf) {
  std::vector<CgroupMount> mounts = CgroupMounts(mountinfo, controller);
  std::optional<Value> smallest;
  for (std::string_view line : Split(cgroups, '\n')) {
    // The path may hold colons itself: it is everything after the second.
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    bool v2 = id == "0" && controllers.empty();
    if (!v2 && !Lists(controllers, controller)) continue;
    // The first mount of the hierarchy that shows the group; a bind mount of a group below it may
    // come later.
    for (const CgroupMount& mount : mounts) {
      if (mount.v2 != v2) continue;
      std::optional<std::string> folder = FolderOf(mount, path);
      if (!folder) continue;
      std::optional<Value> value = SmallestUpTo<Value>(
          *folder, mount.point, [&](const std::string& at) { return limitOf(at, v2); });
      if (value && (!smallest || *value < *smallest)) smallest = value;
      break;
    }
  }
  return smallest;
}

// A CPU quota as processors: |quota| microseconds of CPU time in each |period|. None where the
// quota is negative (v1's -1) or the period is not a positive number.
std::optional<double> Processors(std::optional<std::int64_t> quota,
                                 std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

}  // namespace

std::vector<MountLine> MountLines(std::string_view mountinfo) {
  std::vector<MountLine> mounts;
  for (std::string_view line : Split(mountinfo, '\n')) {
    std::vector<std::string_view> fields;
    for (std::string_view field : Split(line, ' ')) {
      if (!field.empty()) fields.push_back(field);
    }
    // The optional fields after the sixth end with "-"; the type, source and options follow.
    auto dash = std::find(fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields)),
                          fields.end(), "-");
    if (fields.size() < 6 || fields.end() - dash < 4) continue;
    mounts.push_back({fields[0], Unescape(fields[3]), Unescape(fields[4]), dash[1], dash[3]});
  }
  return mounts;
}

MemoryLimit Tighter(MemoryLimit a, MemoryLimit b) {
  if (a.bytes == 0) return b;
  if (b.bytes == 0) return a;
  return b.bytes < a.bytes ? b : a;
}

std::string BeyondMemory(const MemoryLimit& memory, std::uint64_t bytes, const std::string& what) {
  if (memory.bytes == 0 || bytes <= memory.bytes) return "";
  return "can't allocate " + std::to_string(bytes) + " bytes for " + what + ": " + memory.source +
         " is " + std::to_string(memory.bytes) + " bytes";
}

std::optional<std::uint64_t> CgroupMemoryLimit(std::string_view cgroups, std::string_view mountinfo,
                                               const ReadText& read) {
  return SmallestOfGroups<std::uint64_t>(
      cgroups, mountinfo, "memory",
      [&](const std::string& folder, bool v2) -> std::optional<std::uint64_t> {
        std::optional<std::string> text =
            read(folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        return text ? ParseLimit(*text, v2) : std::nullopt;
      });
}

std::optional<double> CgroupCpuLimit(std::string_view cgroups, std::string_view mountinfo,
                                     const ReadText& read) {
  return SmallestOfGroups<double>(
      cgroups, mountinfo, "cpu", [&](const std::string& folder, bool v2) -> std::optional<double> {
        if (v2) {
          // "QUOTA PERIOD", QUOTA being "max" where there is none.
          std::optional<std::string> text = read(folder + "/cpu.max");
          if (!text) return std::nullopt;
          std::size_t space = text->find(' ');
          if (space == std::string::npos) return std::nullopt;
          return Processors(ParseWhole<std::int64_t>(std::string_view(*text).substr(0, space)),
                            ParseWhole<std::int64_t>(std::string_view(*text).substr(space + 1)));
        }
        std::optional<std::string> quota = read(folder + "/cpu.cfs_quota_us");
        std::optional<std::string> period = read(folder + "/cpu.cfs_period_us");
        if (!quota || !period) return std::nullopt;
        return Processors(ParseWhole<std::int64_t>(*quota), ParseWhole<std::int64_t>(*period));
      });
}

}  // namespace platform
