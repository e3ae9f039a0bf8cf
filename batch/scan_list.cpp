#include "batch/scan_list.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/file.h"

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

// Windows names have no case: there, X.img and x.img are one file.
const bool kNamesHaveNoCase = fs::path::preferred_separator == L'\\';

}  // namespace

bool IsScanName(std::string_view name) {
  return EndsWithNoCase(name, kScanExtension);
}

std::string ImageNameFor(std::string_view scan) {
  std::string image(scan);
  if (IsScanName(scan)) image.resize(image.size() - kScanExtension.size());
  return image + ".img";
}

std::string ImagePathFor(const ScanItem& item, const std::optional<std::string>& outputDir) {
  if (!outputDir) return ImageNameFor(item.scan);
  return ImageNameFor((fs::path(*outputDir) / item.relative).string());
}

namespace {

void AddFolder(const fs::path& root, const fs::path& folder, bool recursive,
               std::vector<ScanItem>& scans, std::vector<ListingProblem>& problems) {
  std::error_code error;
  std::vector<fs::path> below;
  fs::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    std::string name = path.string();
    platform::PathInfo info = platform::InfoAt(name.c_str());
    if (info.kind == platform::Kind::kFolder) {
      std::error_code ignored;
      if (recursive && !it->is_symlink(ignored)) below.push_back(path);
      continue;
    }
    if (!IsScanName(path.filename().string())) continue;
    if (info.kind == platform::Kind::kStream) {
      // Reading it would wait for a writer that may never come.
      problems.push_back({name, "not a regular file; skipped"});
      continue;
    }
    scans.push_back({name, path.lexically_relative(root)});
  }
  if (error) problems.push_back({folder.string(), "can't read the folder: " + error.message()});
  std::sort(below.begin(), below.end());
  for (const fs::path& sub : below) AddFolder(root, sub, recursive, scans, problems);
}

}  // namespace

void AddScans(const std::string& input, bool recursive, std::vector<ScanItem>& scans,
              std::vector<ListingProblem>& problems) {
  fs::path root(input);
  if (platform::InfoAt(input.c_str()).kind != platform::Kind::kFolder) {
    scans.push_back({input, root.filename()});
    return;
  }
  AddFolder(root, root, recursive, scans, problems);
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

std::string PathKey(const std::string& path) {
  std::error_code error;
  fs::path full = fs::weakly_canonical(fs::path(path), error);
  if (error) full = fs::absolute(fs::path(path), error).lexically_normal();
  std::string key = full.string();
  if (kNamesHaveNoCase) {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}
