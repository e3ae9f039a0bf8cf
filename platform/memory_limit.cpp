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

std::vector<CgroupMount> CgroupMounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : Split(mountinfo, '\n')) {
    std::vector<std::string_view> fields;
    for (std::string_view field : Split(line, ' ')) {
      if (!field.empty()) fields.push_back(field);
    }
    // The optional fields after the sixth end with "-"; the type, source and options follow.
    auto dash = std::find(fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields)),
                          fields.end(), "-");
    if (fields.size() < 6 || fields.end() - dash < 4) continue;
    std::string_view type = dash[1];
    std::string_view options = dash[3];
    if (type == "cgroup2" || (type == "cgroup" && Lists(options, "memory"))) {
      mounts.push_back({type == "cgroup2", Unescape(fields[3]), Unescape(fields[4])});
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

std::optional<std::uint64_t> ParseLimit(std::string_view text, bool v2) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t bytes = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;  // v2's "max", or nothing that can be read as a limit
  }
  if (!v2 && bytes >= kNoV1Limit) return std::nullopt;
  return bytes;
}

// The smallest limit on the group in |folder| and on every group above it up to |point|: a
// group's limit bounds all the groups below it, whatever they say themselves.
std::optional<std::uint64_t> SmallestUpTo(std::string folder, const std::string& point, bool v2,
                                          const ReadText& read) {
  std::optional<std::uint64_t> smallest;
  for (;;) {
    if (std::optional<std::string> text =
            read(folder + (v2 ? "/memory.max" : "/memory.limit_in_bytes"))) {
      std::optional<std::uint64_t> bytes = ParseLimit(*text, v2);
      if (bytes && (!smallest || *bytes < *smallest)) smallest = bytes;
    }
    std::size_t slash = folder.rfind('/');
    if (folder.size() <= point.size() || slash == std::string::npos || slash < point.size()) break;
    folder.resize(slash);
  }
  return smallest;
}

}  // namespace

MemoryLimit Tighter(MemoryLimit a, MemoryLimit b) {
  if (a.bytes == 0) return b;
  if (b.bytes == 0) return a;
  return b.bytes < a.bytes ? b : a;
}

std::optional<std::uint64_t> CgroupMemoryLimit(std::string_view cgroups, std::string_view mountinfo,
                                               const ReadText& read) {
  std::vector<CgroupMount> mounts = CgroupMounts(mountinfo);
  std::optional<std::uint64_t> smallest;
  for (std::string_view line : Split(cgroups, '\n')) {
    // The path may hold colons itself: it is everything after the second.
    std::size_t first = line.find(':');
    std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    bool v2 = id == "0" && controllers.empty();
    if (!v2 && !Lists(controllers, "memory")) continue;
    // The first mount of the hierarchy that shows the group; a bind mount of a group below it may
    // come later.
    for (const CgroupMount& mount : mounts) {
      if (mount.v2 != v2) continue;
      std::optional<std::string> folder = FolderOf(mount, path);
      if (!folder) continue;
      std::optional<std::uint64_t> bytes = SmallestUpTo(*folder, mount.point, v2, read);
      if (bytes && (!smallest || *bytes < *smallest)) smallest = bytes;
      break;
    }
  }
  return smallest;
}

}  // namespace platform
