#include "batch/scan_list.h"

#include <cctype>
#include <system_error>
#include <unordered_map>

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

void AddScans(const std::string& input, bool recursive, std::vector<ScanItem>& scans,
              std::vector<ListingProblem>& problems) {
  std::error_code error;
  fs::path root(input);
  if (!fs::is_directory(root, error)) {
    scans.push_back({input, root.filename()});
    return;
  }
  auto take = [&](const fs::directory_entry& entry) {
    std::error_code ignored;
    if (entry.is_directory(ignored) || !IsScanName(entry.path().filename().string())) return;
    scans.push_back({entry.path().string(), entry.path().lexically_relative(root)});
  };
  auto problem = [&](const std::error_code& why) {
    problems.push_back({input, "can't read the folder: " + why.message()});
  };
  if (recursive) {
    fs::recursive_directory_iterator it(root, error), end;
    for (; !error && it != end; it.increment(error)) take(*it);
    if (error) problem(error);
  } else {
    fs::directory_iterator it(root, error), end;
    for (; !error && it != end; it.increment(error)) take(*it);
    if (error) problem(error);
  }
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

std::vector<Conflict> FindConflicts(const std::vector<std::string>& scanKeys,
                                    const std::vector<std::string>& imageKeys) {
  std::unordered_map<std::string_view, std::size_t> scanOf;
  for (std::size_t i = 0; i < scanKeys.size(); ++i) scanOf.emplace(scanKeys[i], i);
  std::unordered_map<std::string_view, std::size_t> firstWithImage;
  for (std::size_t i = 0; i < imageKeys.size(); ++i) firstWithImage.emplace(imageKeys[i], i);

  std::unordered_map<std::string_view, std::size_t> secondWithImage;
  for (std::size_t i = 0; i < imageKeys.size(); ++i) {
    if (firstWithImage.at(imageKeys[i]) != i) secondWithImage.emplace(imageKeys[i], i);
  }
  std::vector<Conflict> conflicts;
  for (std::size_t i = 0; i < imageKeys.size(); ++i) {
    if (auto scan = scanOf.find(imageKeys[i]); scan != scanOf.end()) {
      conflicts.push_back({i, scan->second, true});
    } else if (auto second = secondWithImage.find(imageKeys[i]); second != secondWithImage.end()) {
      std::size_t first = firstWithImage.at(imageKeys[i]);
      conflicts.push_back({i, first == i ? second->second : first, false});
    }
  }
  return conflicts;
}
