#include "batch/scan_list.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/file.h"
#include "platform/path_text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScanExtension = ".spm";

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
  }
  return true;
}

// |name| with |to| in place of the extension |from| (in any case) at its end, or added.
std::string WithExtension(std::string_view name, std::string_view from, std::string_view to) {
  std::string changed(name);
  if (EndsWithNoCase(name, from)) changed.resize(changed.size() - from.size());
  return changed.append(to);
}

// Windows names have no case: there, X.img and x.img are one file.
const bool kNamesHaveNoCase = fs::path::preferred_separator == L'\\';

}  // namespace

bool IsScanName(std::string_view name) {
  return EndsWithNoCase(name, kScanExtension);
}

std::string ImageNameFor(std::string_view scan) {
  return WithExtension(scan, kScanExtension, ".img");
}

std::string ImagePathFor(const ScanItem& item, const std::optional<std::string>& outputDir) {
  if (!outputDir) return ImageNameFor(item.scan);
  return ImageNameFor(platform::TextOf(platform::PathOf(*outputDir) / item.relative));
}

std::string PreviewPathFor(std::string_view image) {
  return WithExtension(image, ".img", ".png");
}

std::optional<fs::path> KeptPath(const std::string& path) {
  // On Windows either separator may stand on either side of the mark: scans\.\x, C:\a\./b.
  std::string text = path;
  if (fs::path::preferred_separator == L'\\') std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view kept = text;
  if (std::size_t at = kept.find("/./"); at != std::string_view::npos) kept = kept.substr(at + 3);
  fs::path normal = platform::PathOf(std::string(kept)).relative_path().lexically_normal();
  if (normal == ".") return fs::path();
  // Never a path that leaves -o: "../x", or "a/../.." after normalising.
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
  return normal;
}

std::size_t AddScans(const std::string& input, bool recursive, std::vector<ScanItem>& scans,
                     std::vector<ListingProblem>& problems, bool keepPaths) {
  fs::path top;
  if (keepPaths) {
    std::optional<fs::path> kept = KeptPath(input);
    if (!kept) {
      problems.push_back({input, "its path would leave the output folder (-R); skipped"});
      return 0;
    }
    top = *kept;
  }
  if (!platform::IsFolder(input.c_str())) {
    bool named = keepPaths && !top.empty() && top.has_filename();
    scans.push_back({input, named ? top : platform::PathOf(input).filename(), std::nullopt});
    return 0;
  }
  const std::size_t before = scans.size();
  std::size_t unsearched = 0;
  // The folders still to search, each with its path below |input|. The system's listing, not
  // std::filesystem's walk, which MinGW's library ends without a word at 260 characters.
  std::vector<std::pair<std::string, fs::path>> folders{{input, top}};
  while (!folders.empty()) {
    auto [folder, below] = std::move(folders.back());
    folders.pop_back();
    platform::FolderListing listing = platform::ListFolder(folder.c_str());
    if (listing.error != 0) {
      problems.push_back(
          {folder, "can't read the folder: " + platform::DescribeError(listing.error)});
    }
    for (const platform::FolderEntry& entry : listing.entries) {
      fs::path name = platform::PathOf(entry.name);
      std::string path = platform::TextOf(platform::PathOf(folder) / name);
      if (entry.folder) {
        // A link to a folder is not followed, as std::filesystem's walk does not: no loops.
        if (recursive && !entry.link) folders.emplace_back(std::move(path), below / name);
        if (!recursive) ++unsearched;
      } else if (!IsScanName(entry.name)) {
        continue;
      } else if (platform::PathInfo info = platform::InfoAt(path.c_str());
                 info.kind == platform::Kind::kStream) {
        // Reading it would wait for a writer that may never come.
        problems.push_back({std::move(path), "not a regular file; skipped"});
      } else {
        scans.push_back({std::move(path), below / name, info});
      }
    }
  }
  return scans.size() == before ? unsearched : 0;
}

namespace {

// The end of the set at |p| (just after its '['), or npos where it has no ']'; whether |c| is in
// it goes to |in|.
std::size_t MatchSet(std::string_view p, std::size_t at, char c, bool& in) {
  bool negated = at < p.size() && (p[at] == '!' || p[at] == '^');
  std::size_t i = at + (negated ? 1 : 0);
  bool found = false;
  // A ']' first is one of the set, as in fnmatch.
  for (bool first = true; i < p.size() && (first || p[i] != ']'); first = false) {
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      found = found || (p[i] <= c && c <= p[i + 2]);
      i += 3;
    } else {
      found = found || p[i] == c;
      ++i;
    }
  }
  if (i >= p.size()) return std::string_view::npos;
  in = found != negated;
  return i + 1;
}

}  // namespace

bool GlobMatches(std::string_view p, std::string_view t) {
  if (p.empty()) return t.empty();
  if (p.starts_with("**")) {
    for (std::size_t skip = 0; skip <= t.size(); ++skip) {
      if (GlobMatches(p.substr(2), t.substr(skip))) return true;
    }
    return false;
  }
  if (p[0] == '*') {
    for (std::size_t skip = 0; skip <= t.size(); ++skip) {
      if (GlobMatches(p.substr(1), t.substr(skip))) return true;
      if (skip < t.size() && t[skip] == '/') break;
    }
    return false;
  }
  if (t.empty()) return false;
  if (p[0] == '[') {
    bool in = false;
    std::size_t end = MatchSet(p, 1, t[0], in);
    if (end != std::string_view::npos)
      return in && t[0] != '/' && GlobMatches(p.substr(end), t.substr(1));
  }
  bool one = p[0] == '?' ? t[0] != '/' : p[0] == t[0];
  return one && GlobMatches(p.substr(1), t.substr(1));
}

bool IsExcluded(const std::vector<std::string>& patterns, std::string_view listed) {
  std::string path(listed);
  if (fs::path::preferred_separator == L'\\') std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view text = path;
  for (std::string_view pattern : patterns) {
    if (pattern.starts_with('/')) {
      // Against a path as listed, or one that is absolute too.
      if (GlobMatches(pattern.substr(1), text) || GlobMatches(pattern, text)) return true;
      continue;
    }
    for (std::size_t at = 0; at != std::string_view::npos;) {
      if (GlobMatches(pattern, text.substr(at))) return true;
      at = text.find('/', at);
      if (at != std::string_view::npos) ++at;
    }
  }
  return false;
}

std::vector<std::string> SplitNames(std::string_view text, bool nulSeparated) {
  const char separator = nulSeparated ? '\0' : '\n';
  std::vector<std::string> names;
  while (!text.empty()) {
    std::size_t end = text.find(separator);
    std::string_view name = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!nulSeparated && name.ends_with('\r')) name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

namespace {

fs::path Resolved(const fs::path& path) {
  std::error_code error;
  // Absolute first: weakly_canonical leaves a relative path whose first folder is missing as it
  // is, and "new/x.img" and "./new/x.img" would be two keys.
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path full = fs::weakly_canonical(absolute, error);
  if (error) full = absolute.lexically_normal();
  return full;
}

std::string KeyText(const fs::path& full) {
  std::string key = platform::TextOf(full);
  if (kNamesHaveNoCase) {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

}  // namespace

std::string PathKey(const std::string& path) {
  return KeyText(Resolved(platform::PathOf(path)));
}

std::string PathKeys::KeyOf(const std::string& path) {
  fs::path whole = platform::PathOf(path);
  fs::path name = whole.filename();
  // weakly_canonical resolves the folder as far as it exists and appends the rest as it is
  // written, lexically normal: a plain name after a folder adds only itself.
  if (name.empty() || name == "." || name == ".." || !whole.has_relative_path()) {
    return PathKey(path);
  }
  std::string folder = platform::TextOf(whole.parent_path());
  auto it = folders_.find(folder);
  if (it == folders_.end()) {
    it = folders_.emplace(folder, Resolved(folder.empty() ? fs::path(".") : whole.parent_path()))
             .first;
  }
  return KeyText(it->second / name);
}
