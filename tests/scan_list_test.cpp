// Unit tests of the list of scans: folders searched, lists split, the names of images and previews,
// shards, and the keys of paths.

#include "batch/scan_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>

#include "platform/path_text.h"
#include "tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Just a final ".spm", in upper or lower case, gives way to ".img"; other names have ".img" added.
// So "x.spm.spm" becomes "x.spm.img", and "spm", which has no dot, becomes "spm.img". In "d.spm/x"
// the extension belongs to the folder, which stays as it is.
TEST(ScanList, ImageNameReplacesTheScanExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.spm", "x.img"},         {"X.SPM", "X.img"},
      {"dir/a.Spm", "dir/a.img"}, {"x", "x.img"},
      {"x.img", "x.img.img"},     {"x.spm.spm", "x.spm.img"},
      {"x.sp", "x.sp.img"},       {"spm", "spm.img"},
      {"d.spm/x", "d.spm/x.img"}, {"x.spm.txt", "x.spm.txt.img"},
  };
  for (auto [scan, image] : cases) EXPECT_EQ(ImageNameFor(scan), image) << scan;
}

TEST(ScanList, ImageUnderOutputKeepsTheRelativeFolders) {
  using platform::PathOf;
  // The separator the platform prefers: a backslash on Windows, a slash elsewhere. Paths built
  // under an output folder are expected with it, while a path with no output folder keeps the
  // slashes it was given.
  const std::string separator = platform::TextOf(fs::path("/").make_preferred());
  ScanItem item{"in/sub/x.SPM", fs::path("sub") / "x.SPM"};
  // With no output folder the image goes beside the scan and follows item.scan. With one it
  // follows item.relative, so the leading "in" drops out.
  EXPECT_EQ(ImagePathFor(item, std::nullopt), "in/sub/x.img");
  EXPECT_EQ(ImagePathFor(item, "out"), "out" + separator + "sub" + separator + "x.img");
  // Names outside ASCII come out as they went in, not encoded twice.
  ScanItem named{"in/Ä 走査/Образец.spm", PathOf("Ä 走査") / PathOf("Образец.spm")};
  EXPECT_EQ(ImagePathFor(named, std::nullopt), "in/Ä 走査/Образец.img");
  EXPECT_EQ(ImagePathFor(named, "Bilder_Ö"),
            "Bilder_Ö" + separator + "Ä 走査" + separator + "Образец.img");
}

// |path| relative to |root|, with slashes.
std::string Below(const std::string& path, const std::string& root) {
  // lexically_relative works on the text of the paths alone, so no link is resolved here and the
  // result shows the path as AddScans spelled it.
  std::string relative =
      platform::TextOf(platform::PathOf(path).lexically_relative(platform::PathOf(root)));
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

// Runs AddScans, expects no problems and returns the scans' paths below root. They are sorted
// because a directory is read in no fixed order. The sort is by bytes: capitals come before small
// letters, and names starting outside ASCII come last.
std::vector<std::string> Listed(const std::string& input, bool recursive, const std::string& root) {
  std::vector<ScanItem> scans;
  std::vector<ListingProblem> problems;
  AddScans(input, recursive, scans, problems);
  EXPECT_TRUE(problems.empty());
  std::vector<std::string> listed;
  for (const ScanItem& item : scans) {
    // Shown as found, and relative to the folder searched.
    EXPECT_EQ(platform::PathOf(item.scan), platform::PathOf(input) / item.relative);
    listed.push_back(Below(item.scan, root));
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

TEST(ScanList, FolderGivesItsScanFilesAndRecursionTheirsBelow) {
  TempDir dir;
  for (const char* folder : {"in/sub/deeper", "in/folder.spm", "in/Ördner 走査/Папка"}) {
    // "in/folder.spm" is a folder named like a scan. It must not be listed itself, but recursion
    // has to find g.spm inside it.
    fs::create_directories(platform::PathOf(dir / folder));
  }
  for (const char* file :
       {"in/a.spm", "in/B.SPM", "in/c.txt", "in/spm", "in/sub/d.spm", "in/sub/deeper/e.Spm",
        "in/folder.spm/g.spm", "in/Ångström.spm", "in/Ördner 走査/Папка/Образец.SPM"}) {
    PutFile(dir / file, {1});
  }
  const std::string in = dir / "in";
  // A link to a folder is no folder to search: this one would never end.
  std::error_code error;
  // The error is not checked: where links cannot be made, the lists expected below still hold. If
  // the link were followed, names such as "sub/loop/a.spm" would turn up in the recursive list.
  fs::create_directory_symlink(platform::PathOf(in), platform::PathOf(in + "/sub/loop"), error);
  EXPECT_EQ(Listed(in, false, in), (std::vector<std::string>{"B.SPM", "a.spm", "Ångström.spm"}));
  EXPECT_EQ(Listed(in, true, in),
            (std::vector<std::string>{"B.SPM", "a.spm", "folder.spm/g.spm", "sub/d.spm",
                                      "sub/deeper/e.Spm", "Ångström.spm",
                                      "Ördner 走査/Папка/Образец.SPM"}));
  // Named, a file is a scan whatever its name, and so is a path that does not exist.
  std::vector<ScanItem> scans;
  std::vector<ListingProblem> problems;
  // AddScans appends to the vectors it is given, so the two calls leave their scans in call order.
  // For a path named directly, the relative part is just the file name.
  AddScans(dir / "in/c.txt", false, scans, problems);
  AddScans(dir / "missing.spm", true, scans, problems);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[0].scan, dir / "in/c.txt");
  EXPECT_EQ(scans[0].relative, fs::path("c.txt"));
  EXPECT_EQ(scans[1].relative, fs::path("missing.spm"));
  EXPECT_TRUE(problems.empty());
}

TEST(ScanList, RecursionReachesPastTheOldLimitOfWindows) {
  TempDir dir;
  const std::string in = dir / "in";
  std::string below;
  std::vector<std::string> expected;
  // A scan every few folders, from a short path to one of 500 characters.
  for (int depth = 1; below.size() < 500; ++depth) {
    // Each pass adds 41 characters, or 42 from the tenth folder on. After twelve folders the path
    // has 495, still below 500, so a thirteenth is made and the loop ends at 537.
    below += "folder " + std::to_string(depth) + " with a name of forty characters/";
    std::error_code error;
    fs::create_directories(platform::PathOf(in + "/" + below), error);
    // A system that refuses the depth says nothing about AddScans, so the test is skipped and not
    // failed.
    if (error) GTEST_SKIP() << "this system makes no folders this deep: " << error.message();
    // Scans lie at depths 3, 6, 9 and 12, with paths of 131 to 503 characters below "in". The
    // classic Windows limit of 260 falls between them.
    if (depth % 3 == 0) {
      PutFile(in + "/" + below + "scan.spm", {1});
      expected.push_back(below + "scan.spm");
    }
  }
  // The names were collected from the shallowest down, but sorting puts the deepest first, because
  // "folder 4" comes before "scan.spm". Listed returns that same order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Listed(in, true, in), expected);
}

TEST(ScanList, SplitNamesByLineOrByNul) {
  struct Case {
    std::string text;
    bool nul;
    std::vector<std::string> names;
  };
  // Split by line, a name loses its carriage return, empty lines give no name, and the last name
  // needs no newline. Split by NUL, both characters stay in the name. The strings holding NULs are
  // given their length, since the constructor would otherwise stop at the first one.
  const Case cases[] = {
      {.text = "a.spm\nb c.spm\n", .nul = false, .names = {"a.spm", "b c.spm"}},
      {.text = "a.spm\r\nb.spm",
       .nul = false,
       .names = {"a.spm", "b.spm"}},  // a list written on Windows
      {.text = "\n\na\n\n", .nul = false, .names = {"a"}},
      {.text = "", .nul = false, .names = {}},
      {.text = std::string("a\0b\nc\0\0", 7),
       .nul = true,
       .names = {"a", "b\nc"}},  // a newline is part of a name
      {.text = std::string("a\r\0", 3), .nul = true, .names = {"a\r"}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so a failing case shows its newlines and NULs.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(SplitNames(c.text, c.nul), c.names);
  }
}

TEST(ScanList, ShardsCoverAListExactlyOnce) {
  for (int n = 1; n <= 5; ++n) {
    for (std::size_t length = 0; length <= 13; ++length) {
      for (std::size_t i = 0; i < length; ++i) {
        int owners = 0;
        // Shards are numbered from 1 to n, list positions from 0. A sum of 0 would mean a scan
        // that no shard takes, a sum of 2 one that is converted twice.
        for (int k = 1; k <= n; ++k) owners += InShard(i, k, n) ? 1 : 0;
        EXPECT_EQ(owners, 1) << i << " of " << length << " in " << n << " shards";
      }
    }
  }
  EXPECT_TRUE(InShard(0, 1, 3));  // the K-th from the first, every N-th
  // Position 4 leaves 1 when divided by 3, so it falls to the second shard, which takes positions
  // 1, 4, 7 and so on.
  EXPECT_TRUE(InShard(4, 2, 3));
}

TEST(ScanList, PreviewNameReplacesTheImageExtensionInAnyCase) {
  EXPECT_EQ(PreviewPathFor("in/a.img"), "in/a.png");
  EXPECT_EQ(PreviewPathFor("in/B.IMG"), "in/B.png");
  EXPECT_EQ(PreviewPathFor("notes.txt.img"), "notes.txt.png");
  EXPECT_EQ(PreviewPathFor("img"), "img.png");
  EXPECT_EQ(PreviewPathFor("x.img.gz"), "x.img.gz.png");
}

TEST(ScanList, PathKeysAgreeForOneFileNamedTwoWays) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  PutFile(dir / "a.spm", {1});
  EXPECT_EQ(PathKey(dir / "sub/../a.spm"), PathKey(dir / "a.spm"));
  EXPECT_EQ(PathKey(dir / "sub/../new.img"), PathKey(dir / "new.img"));  // not there yet
  EXPECT_NE(PathKey(dir / "a.spm"), PathKey(dir / "b.spm"));
  // A name outside ASCII stays itself in the key.
  const std::string named = PathKey(dir / "sub/../Ölsäure 試料.spm");
  EXPECT_EQ(named, PathKey(dir / "Ölsäure 試料.spm"));
  EXPECT_TRUE(named.ends_with("Ölsäure 試料.spm")) << named;
  std::error_code error;
  fs::create_symlink(dir / "a.spm", dir / "link.img", error);
  if (!error) {
    // The key follows the link to its target, so two names of one file compare equal even when
    // their texts have nothing in common.
    EXPECT_EQ(PathKey(dir / "link.img"), PathKey(dir / "a.spm"));
  }
}

TEST(ScanList, PathKeysOfManyPathsAreEachPathsPathKey) {
  TempDir dir;
  fs::create_directories(dir / "sub/deep");
  PutFile(dir / "a.spm", {1});
  std::error_code error;
  fs::create_directory_symlink(dir / "sub", dir / "linked", error);
  // Kept now because the next call overwrites error with its own result.
  const bool linked = !error;
  fs::create_symlink(dir / "nowhere", dir / "dangling.img", error);
  // Relative paths too, from the folder; the test's own folder is given back at the end.
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process. The checks from here to the end use EXPECT,
  // because a failed ASSERT would return before the old folder is restored.
  fs::current_path(platform::PathOf(dir / ""));
  const std::string paths[] = {
      dir / "new.img",
      dir / "sub/new.img",
      dir / "sub/deep/../new.img",
      dir / "missing/new.img",
      dir / "missing/x/y.img",
      dir / "a.spm",
      dir / "sub/./new.img",
      dir / "sub/..",
      dir / "dangling.img",
      dir / "linked/new.img",
      dir / "linked/../n.img",
      "new.img",
      "sub/new.img",
      "./sub/new.img",
      "missing/new.img",
      "/",
      "",
  };
  // The same keys whatever came before: a folder resolved for one path serves the next.
  PathKeys keys;
  // In the second round the same object has seen all the paths before, so a key altered by
  // something it remembered would differ from PathKey.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      EXPECT_EQ(keys.KeyOf(path), PathKey(path));
    }
  }
  if (linked) {
    EXPECT_EQ(keys.KeyOf(dir / "linked/new.img"), keys.KeyOf(dir / "sub/new.img"));
  }
  // A relative path whose first folder is missing is no key of its own.
  EXPECT_EQ(PathKey("missing/new.img"), PathKey("./missing/new.img"));
  EXPECT_EQ(PathKey("new.img"), PathKey(dir / "new.img"));
  fs::current_path(before);
}

}  // namespace

namespace {

// A "/./" inside the path marks where the kept part begins: "scans/./Probe B/x.spm" keeps "Probe
// B/x.spm". A leading slash or "./" is dropped, and ".." is folded away, so "a/../b/x.spm" gives
// "b/x.spm". A path that climbs above its start, or above its mark, has no result.
TEST(ScanList, RelativeKeepsThePathAsGivenFromItsMark) {
  // (path given, kept under -o with slashes; "!" where it would leave -o)
  const std::pair<const char*, const char*> cases[] = {
      {"scans/a/x.spm", "scans/a/x.spm"},
      {"scans/./Probe B/x.spm", "Probe B/x.spm"},
      {"./scans/x.spm", "scans/x.spm"},
      {"/abs/dir/x.spm", "abs/dir/x.spm"},
      {"/abs/./dir/x.spm", "dir/x.spm"},
      {"a/../b/x.spm", "b/x.spm"},
      {"../x.spm", "!"},
      {"a/../../x.spm", "!"},
      {"scans/./../x.spm", "!"},
      {".", ""},
      {"x.spm", "x.spm"},
  };
  for (auto [given, kept] : cases) {
    std::optional<fs::path> path = KeptPath(given);
    // The "!" keeps a missing result apart from the empty path, which is the valid answer for ".".
    std::string text = path ? path->generic_string() : "!";
    EXPECT_EQ(text, kept) << given;
  }
}

TEST(ScanList, RelativeFolderKeepsItsOwnPath) {
  TempDir dir;
  fs::create_directories(dir / "in/a");
  std::ofstream(dir / "in/a/x.spm").put('x');
  std::vector<ScanItem> scans;
  std::vector<ListingProblem> problems;
  // The last argument asks for paths kept as given. The "./" cuts off the temporary folder's own
  // path, and "in" stays in front, unlike in a plain search, where relative starts below the
  // folder searched.
  AddScans(dir / "./in", true, scans, problems, true);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].relative.generic_string(), "in/a/x.spm");
  // This path would leave the output folder, so it is reported as a problem and adds no scan: the
  // count stays at 1.
  AddScans("../up.spm", false, scans, problems, true);
  EXPECT_EQ(scans.size(), 1u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, "../up.spm");
}

}  // namespace

namespace {

TEST(ScanList, GlobMatchesAsRsyncDoesWithinAndAcrossFolders) {
  // (pattern, text, matches)
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*.spm", "x.spm", true},
      {"*.spm", "a/x.spm", false},
      {"**.spm", "a/b/x.spm", true},
      {"a/**/x.spm", "a/b/c/x.spm", true},
      {"?.spm", "x.spm", true},
      {"?.spm", "xy.spm", false},
      {"a?b", "a/b", false},
      {"[a-c].spm", "b.spm", true},
      {"[a-c].spm", "d.spm", false},
      {"[!a-c].spm", "d.spm", true},
      {"[^a-c].spm", "a.spm", false},
      {"[]].spm", "].spm", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[ab", "[ab", true},
      {"x.spm", "x.spm", true},
      {"x.spm", "x.spmx", false},
      {"", "", true},
      {"*", "", true},
      {"a*", "a/b", false},
  };
  // One star or a question mark stops at a slash, two stars cross it. The pattern must cover the
  // whole text, so "x.spm" does not match "x.spmx". A "]" directly after the opening bracket is a
  // member of the set, and a bracket never closed stands for itself.
  for (auto [pattern, text, matches] : cases) {
    EXPECT_EQ(GlobMatches(pattern, text), matches) << pattern << " " << text;
  }
}

TEST(ScanList, ExcludeMatchesThePathOrAnyPartAfterASlash) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"bad.spm", "scans/a/bad.spm", true},    {"bad.spm", "scans/a/notbad.spm", false},
      {"a/*", "scans/a/x.spm", true},          {"a/*", "scans/ba/x.spm", false},
      {"/scans/*", "scans/x.spm", true},       {"/scans/*", "/scans/x.spm", true},
      {"/a/*", "scans/a/x.spm", false},        {"*.spm", "scans/x.spm", true},
      {"scans/**", "top/scans/a/b.spm", true}, {"x*", "scans/y.spm", false},
  };
  for (auto [pattern, path, excluded] : cases) {
    EXPECT_EQ(IsExcluded({pattern}, path), excluded) << pattern << " " << path;
  }
  EXPECT_FALSE(IsExcluded({}, "x.spm"));
  // One matching pattern is enough, wherever it stands in the list.
  EXPECT_TRUE(IsExcluded({"nothing", "x.*"}, "d/x.spm"));
}

}  // namespace
