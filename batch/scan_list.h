#pragma once
// Which scans a batch converts and where their images go: folders searched for scan files, lists
// of names, the image name of each scan and the shard of a cluster job.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

/// One scan of the batch.
struct ScanItem {
  std::string scan;                // the path as shown to the user: as given, or folder/name
  std::filesystem::path relative;  // under -o: the path below the folder searched, or the name
  std::optional<platform::PathInfo> info;  // what the path named when a folder's search saw it
};

/// A folder that could not be searched.
struct ListingProblem {
  std::string path;
  std::string what;
};

/// Whether |name| ends in ".spm", in any case.
bool IsScanName(std::string_view name);

/// The image path of the scan path |scan|: ".spm" (in any case) at its end becomes ".img";
/// a path without it gains ".img".
std::string ImageNameFor(std::string_view scan);

/// The image of |item|: beside the scan, or under |outputDir| at the item's relative path.
std::string ImagePathFor(const ScanItem& item, const std::optional<std::string>& outputDir);

/// The PNG beside the image |image| (--preview): ".img" (in any case) at its end becomes ".png";
/// a path without it gains ".png".
std::string PreviewPathFor(std::string_view image);

/// The part of |path| that -R keeps under -o, as rsync's --relative does: what follows the first
/// "/./" where there is one, the whole path otherwise, without its root ("/", "C:\\") and
/// lexically normal ("a/../b" is "b"; "." is empty). None where it climbs out with "..".
std::optional<std::filesystem::path> KeptPath(const std::string& path);

/// Adds the scans that |input| names: a folder gives its scan files (with |recursive|, those of
/// every folder below it too, but not of folders reached through symbolic links); anything else,
/// existing or not, is itself a scan. A folder gives only what is a regular file (or a symbolic
/// link to one): a FIFO or a device in it is skipped with a problem, as is each folder that can't
/// be read, while the rest of the tree is searched. With |keepPaths| (-R), each scan's path under
/// -o is KeptPath of |input| (then the path below the folder); an input whose path climbs out is
/// skipped with a problem. Returns, for a folder searched without |recursive| that gave no scan,
/// the number of folders in it that were not searched; 0 otherwise.
std::size_t AddScans(const std::string& input, bool recursive, std::vector<ScanItem>& scans,
                     std::vector<ListingProblem>& problems, bool keepPaths = false);

/// The names in the text of a list: one a line (a CR before the LF is dropped) or, with
/// |nulSeparated|, between NUL characters. Empty names are skipped.
std::vector<std::string> SplitNames(std::string_view text, bool nulSeparated);

/// Whether the glob |pattern| matches the whole of |text|: '*' any run of characters but '/',
/// '**' any run at all, '?' one character but '/', "[a-z]" one of a set ("[!a-z]" or "[^a-z]" one
/// not in it); anything else itself. No escapes: "[*]" is a '*'.
bool GlobMatches(std::string_view pattern, std::string_view text);

/// Whether |path| (a scan's path as listed) is excluded by one of |patterns|, as rsync's
/// --exclude matches: a pattern that starts with '/' against the whole path (without the
/// pattern's '/'), any other against the whole path or any part of it after a '/'
/// (so "bad.spm" is that name in any folder, and "old/*" any scan of a folder "old"). On Windows
/// the path's '\\' are '/' for this.
bool IsExcluded(const std::vector<std::string>& patterns, std::string_view path);

/// Whether the |index|-th (from 0) scan of a sorted list belongs to shard K of N.
inline bool InShard(std::size_t index, int k, int n) {
  return index % static_cast<std::size_t>(n) == static_cast<std::size_t>(k - 1);
}

/// A key that is equal for two paths of the same file as far as the names tell: absolute, with
/// symbolic links resolved, and without case on systems whose names have none (Windows). For a
/// file that does not exist yet; one that exists is known by its identity.
std::string PathKey(const std::string& path);

/// PathKey of many paths, each folder resolved once: a batch of a thousand images in one folder
/// would otherwise resolve it a thousand times, with a call to the system for each folder above.
class PathKeys {
 public:
  /// The same key as PathKey(path).
  std::string KeyOf(const std::string& path);

 private:
  std::map<std::string, std::filesystem::path> folders_;  // resolved, by the folder as written
};
