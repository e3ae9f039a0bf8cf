// The platform layer as the converter relies on it, on every system: share modes within the
// process, "open always" without truncation, folders that can't be opened as files, and names in
// any script and of any length, as the files and folders that the system and std::filesystem see,
// and the words for what a write that ends early leaves at its path.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace {

using platform::Access;
using platform::Disposition;
using platform::Share;

// Opens with kOpenAlways unless told otherwise, so a call without a disposition creates a missing
// file. A check that nothing gets created has to pass kOpenExisting itself.
platform::OpenResult Open(const std::string& path, Access access, Share share,
                          Disposition disposition = Disposition::kOpenAlways) {
  return platform::OpenFile(path.c_str(), access, share, disposition);
}

// Each row opens one path twice within this process. The second open passes only if the first
// handle's share covers its access and its own share covers the first handle's access. The first
// row fails on the second half: the held scan shares writing, but the image's open doesn't share
// the reading already going on. The last row adds a rule of its own: two writers are refused even
// when both share writing.
TEST(ShareModes, AnOpenMustShareWithTheHandlesAlreadyOpen) {
  struct Case {
    const char* name;
    Access firstAccess;
    Share firstShare;
    Access secondAccess;
    Share secondShare;
    bool allowed;
  } cases[] = {
      {"image over the held scan", Access::kRead, Share::kWrite, Access::kWrite, Share::kWrite,
       false},
      {"a second reader of the scan", Access::kRead, Share::kWrite, Access::kRead,
       Share::kReadWrite, false},
      {"a writer that shares reading", Access::kRead, Share::kWrite, Access::kWrite,
       Share::kReadWrite, true},
      {"a reader of the held image", Access::kWrite, Share::kWrite, Access::kRead,
       Share::kReadWrite, false},
      {"scan over a held image", Access::kWrite, Share::kWrite, Access::kRead, Share::kWrite,
       false},
      {"two readers sharing reading", Access::kRead, Share::kRead, Access::kRead, Share::kRead,
       true},
      {"a writer of a read-only share", Access::kRead, Share::kRead, Access::kWrite,
       Share::kReadWrite, false},
      {"a reader that denies the writer", Access::kWrite, Share::kReadWrite, Access::kRead,
       Share::kRead, false},
      {"a second writer, though both share writing", Access::kWrite, Share::kReadWrite,
       Access::kWrite, Share::kReadWrite, false},
  };
  TempDir dir;
  const std::string path = dir / "shared";
  // The bytes are compared again after the loop, to show that none of the opens for writing
  // emptied the file.
  PutFile(path, {1, 2, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both results live in the loop body, so they are destroyed at the end of each round and the
    // next row starts with no handle held. Moving them out of the loop would let one row's share
    // modes decide the next.
    platform::OpenResult first = Open(path, c.firstAccess, c.firstShare);
    ASSERT_TRUE(first.file.is_open()) << platform::DescribeError(first.error);
    platform::OpenResult second = Open(path, c.secondAccess, c.secondShare);
    EXPECT_EQ(second.file.is_open(), c.allowed);
    if (!c.allowed) {
      // The refusal must carry this one code on every system, so that a caller can tell a file in
      // use from other failures.
      EXPECT_EQ(second.error, platform::kSharingViolation);
    }
  }
  // Once every handle is closed, any open succeeds again.
  EXPECT_TRUE(Open(path, Access::kWrite, Share::kNone).file.is_open());
  EXPECT_EQ(GetFile(path), (std::vector<std::uint8_t>{1, 2, 3}));
}

// Takes one path through its states in order: missing, created, reopened for writing, read back.
// Each step relies on what the one before left on disk.
TEST(OpenFile, OpenAlwaysCreatesOrKeepsAndOpenExistingCreatesNothing) {
  TempDir dir;
  const std::string path = dir / "file";
  platform::OpenResult missing =
      Open(path, Access::kRead, Share::kWrite, Disposition::kOpenExisting);
  EXPECT_FALSE(missing.file.is_open());
  EXPECT_NE(missing.error, 0);
  // A failed open must leave no empty file behind, and the check of the created flag below needs
  // the path to be free still.
  EXPECT_FALSE(std::filesystem::exists(path));

  platform::OpenResult created = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(created.file.is_open());
  EXPECT_TRUE(created.created);
  const char data[] = "0123456789";
  // The count is 10 and not sizeof data, which is 11 with the terminating zero.
  EXPECT_EQ(platform::Write(created.file, data, 10).moved, 10u);
  // Closed by hand so that the result can be checked, and because the next open for writing would
  // be refused while this writer is open.
  EXPECT_EQ(platform::Close(created.file), 0);

  platform::OpenResult again = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(again.file.is_open());
  EXPECT_FALSE(again.created);
  // A fresh handle starts at offset 0, so "ab" replaces "01" and the other eight bytes stay.
  EXPECT_EQ(platform::Write(again.file, "ab", 2).moved, 2u);
  EXPECT_EQ(platform::Close(again.file), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 10u);  // not truncated

  platform::OpenResult reader =
      Open(path, Access::kRead, Share::kWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(reader.file.is_open());
  platform::FileInfo size = platform::InfoOf(reader.file);
  EXPECT_TRUE(size.regular);
  EXPECT_EQ(size.bytes, 10u);
  // Zero-filled and longer than the file: after ten bytes are read, six zeros remain and end the
  // string that is built from it below.
  char back[16] = {};
  // Asks for 16 bytes where only 10 exist. A short count with error 0 is how the end of the file
  // shows; it is no failure.
  platform::Transfer read = platform::Read(reader.file, back, sizeof back);
  EXPECT_EQ(read.moved, 10u);  // the file ended
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(std::string(back), "ab23456789");
}

// Writes at a place, wherever the last one left the file, and an end set anywhere: an image's
// samples go after its header's place, the header last, an older image is cut to the new length.
TEST(OpenFile, WritesAtAPlaceAndCutsAtALength) {
  TempDir dir;
  const std::string path = dir / "file";
  // Dots mark the bytes that no write touched, and set them apart from the zeros that fill a gap.
  PutFile(path, std::vector<std::uint8_t>(8, '.'));
  platform::OpenResult opened = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(opened.file.is_open());
  // The offsets go 5, 1, 12, so neither the end of the last write nor rising order can explain the
  // result. This first write fills bytes 5 to 7, exactly up to the old end.
  EXPECT_EQ(platform::WriteAt(opened.file, 5, "xyz", 3).moved, 3u);
  EXPECT_EQ(platform::WriteAt(opened.file, 1, "ab", 2).moved, 2u);
  // The file is 8 bytes long here, so writing at 12 makes it 13 and leaves bytes 8 to 11 reading
  // as zeros.
  EXPECT_EQ(platform::WriteAt(opened.file, 12, "e", 1).moved, 1u);  // beyond the end
  EXPECT_EQ(platform::Close(opened.file), 0);
  // Read once it is closed: on Windows nobody reads a file that its writer doesn't share.
  EXPECT_EQ(GetFile(path),
            (std::vector<std::uint8_t>{'.', 'a', 'b', '.', '.', 'x', 'y', 'z', 0, 0, 0, 0, 'e'}));
  platform::OpenResult again = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(again.file.is_open());
  // Cuts 13 bytes to 6: offsets 0 to 5 stay, so the "x" written at 5 is the last one left.
  EXPECT_EQ(platform::SetEndOfFile(again.file, 6), 0);
  EXPECT_EQ(platform::Flush(again.file), 0);
  EXPECT_EQ(platform::Close(again.file), 0);
  EXPECT_EQ(GetFile(path), (std::vector<std::uint8_t>{'.', 'a', 'b', '.', '.', 'x'}));
}

TEST(OpenFile, AFolderIsNotAFile) {
  TempDir dir;
  const std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(
      Open(folder, Access::kRead, Share::kWrite, Disposition::kOpenExisting).file.is_open());
  // This one uses open-always: a folder that holds the name must make the open fail, not count as
  // the existing file.
  EXPECT_FALSE(Open(folder, Access::kWrite, Share::kWrite).file.is_open());
}

// Names in the scripts that the tests of the programs use, beside ASCII.
const char* const kNames[] = {
    "走査試料.spm",             // Japanese
    "Образец поверхности.spm",  // Cyrillic
    "Ångström café.spm",        // accented Latin
    "Å 試料 Ж.spm",             // mixed
    "plain.spm",
};

// Returns a set, so the comparisons don't depend on the order in which a system lists a folder. A
// failed listing is reported here, and the caller still gets whatever entries came with it.
std::set<std::string> ListedNames(const std::string& folder) {
  platform::FolderListing listing = platform::ListFolder(folder.c_str());
  EXPECT_EQ(listing.error, 0) << platform::DescribeError(listing.error);
  std::set<std::string> names;
  for (const platform::FolderEntry& entry : listing.entries) names.insert(entry.name);
  return names;
}

TEST(Names, AFileNamedInAnyScriptIsTheOneThatStdFilesystemSees) {
  TempDir dir;
  const std::string folder = dir / "Ordner Ä 走査";
  // Goes through PathOf because std::filesystem reads a plain narrow string in the system's own
  // narrow encoding, which on Windows need not be the one these names are in.
  ASSERT_TRUE(std::filesystem::create_directory(platform::PathOf(folder)));
  EXPECT_TRUE(platform::IsFolder(folder.c_str()));
  std::set<std::string> names;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    names.insert(name);
    // The conversion must give back the same bytes, or a name taken from a listing would no longer
    // match the one the file was made with.
    EXPECT_EQ(platform::TextOf(platform::PathOf(name)), name);
    const std::string path = folder + "/" + name;
    platform::OpenResult created = Open(path, Access::kWrite, Share::kWrite);
    ASSERT_TRUE(created.file.is_open()) << platform::DescribeError(created.error);
    // Writes the first three bytes of the name; just the size matters, and it is checked below
    // through std::filesystem.
    EXPECT_EQ(platform::Write(created.file, name, 3).moved, 3u);
    EXPECT_EQ(platform::Close(created.file), 0);
    EXPECT_FALSE(platform::IsFolder(path.c_str()));
    // std::filesystem finds the same file under the converted name, and names it back the same.
    std::error_code error;
    // With an error code given, a failure doesn't throw but returns the largest value, so the
    // comparison fails and the remaining names still run.
    EXPECT_EQ(std::filesystem::file_size(platform::PathOf(path), error), 3u);
    EXPECT_EQ(platform::TextOf(platform::PathOf(path).filename()), name);
  }
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(platform::PathOf(folder))) {
    seen.insert(platform::TextOf(entry.path().filename()));
  }
  EXPECT_EQ(seen, names);
  // The sets must be equal, so an entry for "." or ".." would fail this too.
  EXPECT_EQ(ListedNames(folder), names);
  // The parent lists the folder alone and none of the files in it: a listing goes one level deep.
  EXPECT_EQ(ListedNames(dir / ""), std::set<std::string>{"Ordner Ä 走査"});
}

TEST(Names, ListingTellsFoldersAndFailsOnWhatIsNoFolder) {
  TempDir dir;
  // A folder with a scan's extension, so that the folder flag can't be right by judging from the
  // name.
  std::filesystem::create_directory(platform::PathOf(dir / "sub.spm"));
  PutFile(dir / "a.spm", {1});
  platform::FolderListing listing = platform::ListFolder((dir / "").c_str());
  ASSERT_EQ(listing.error, 0);
  ASSERT_EQ(listing.entries.size(), 2u);
  for (const platform::FolderEntry& entry : listing.entries) {
    EXPECT_EQ(entry.folder, entry.name == "sub.spm") << entry.name;
    EXPECT_FALSE(entry.link) << entry.name;
  }
  for (const std::string& what : {dir / "a.spm", dir / "missing"}) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(platform::IsFolder(what.c_str()));
    // The listing still holds the two entries from above; the failed call's result replaces it
    // whole and must come with none.
    listing = platform::ListFolder(what.c_str());
    EXPECT_NE(listing.error, 0);
    EXPECT_TRUE(listing.entries.empty());
  }
}

TEST(Names, PathsPastTheOldLimitOfWindowsWork) {
  TempDir dir;
  // Well past the 260 characters of Windows' old limit, wherever the temporary folder is.
  std::string folder = dir / "";
  while (folder.size() < 400) folder += "/a folder Ä of forty characters, or so";
  std::error_code error;
  // Only the whole path is long. Each folder name stays under 40 characters, well within the usual
  // limit for a single name.
  std::filesystem::create_directories(platform::PathOf(folder), error);
  // Skips instead of failing, since it is std::filesystem and not the platform layer that couldn't
  // make the folders.
  if (error) GTEST_SKIP() << "this system makes no folders this deep: " << error.message();
  EXPECT_TRUE(platform::IsFolder(folder.c_str()));

  const std::string path = folder + "/scan 走査.spm";
  platform::OpenResult created = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(created.file.is_open()) << platform::DescribeError(created.error);
  EXPECT_TRUE(created.created);
  EXPECT_EQ(platform::Write(created.file, "0123", 4).moved, 4u);
  EXPECT_EQ(platform::Close(created.file), 0);
  EXPECT_EQ(ListedNames(folder), std::set<std::string>{"scan 走査.spm"});
  // Asks by path, while the reader below asks through its handle; both ways have to cope with the
  // long path.
  EXPECT_EQ(platform::InfoAt(path.c_str()).kind, platform::Kind::kRegular);
  EXPECT_EQ(platform::InfoAt(path.c_str()).bytes, 4u);
  EXPECT_FALSE(platform::IsStandardOutput(path.c_str()));

  platform::OpenResult reader =
      Open(path, Access::kRead, Share::kWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(reader.file.is_open()) << platform::DescribeError(reader.error);
  EXPECT_EQ(platform::InfoOf(reader.file).bytes, 4u);

  const std::string image = folder + "/image.img";
  platform::OpenResult made = Open(image, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(made.file.is_open()) << platform::DescribeError(made.error);
  // Called while the file is still open, with both handle and path. The name must be gone right
  // after, though the result is still in scope.
  EXPECT_EQ(platform::RemoveCreated(made.file, image.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(platform::PathOf(image)));
}

// The table fixes which fact wins. A complete file is reported as such whether it was created or
// not. Otherwise a removed or missing file leaves nothing to warn of, and one still there is
// incomplete if it was created or touched. Only an older, untouched file is as it was.
TEST(WhatIsLeft, OneTextForEachEndOfAWrite) {
  using platform::left::After;
  struct Case {
    const char* name;
    // The rows fill these by position, so changing the order here silently changes what every row
    // means.
    bool complete, created, touched, removed, missing;
    bool toRemove;
    // The two texts differ only for a complete file; in the other rows a failure and an
    // interruption read the same.
    const char* afterFailure;
    const char* afterInterruption;
  };
  namespace left = platform::left;
  const Case cases[] = {
      {"complete", true, true, true, false, false, false, left::kCompleteBefore, left::kComplete},
      {"an older file made complete", true, false, true, false, false, false, left::kCompleteBefore,
       left::kComplete},
      {"made and removed", false, true, true, true, false, true, left::kRemoved, left::kRemoved},
      {"made, not removed, gone", false, true, true, false, true, true, left::kNothing,
       left::kNothing},
      {"made, not removed, still there", false, true, true, false, false, true, left::kIncomplete,
       left::kIncomplete},
      {"made, nothing written yet", false, true, false, false, false, true, left::kIncomplete,
       left::kIncomplete},
      {"an older file untouched", false, false, false, false, false, false, left::kAsItWas,
       left::kAsItWas},
      {"an older file touched", false, false, true, false, false, false, left::kIncomplete,
       left::kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    left::Facts facts;
    facts.complete = c.complete;
    facts.created = c.created;
    facts.touched = c.touched;
    // Asked before removed and missing are set, since the decision to remove comes before its
    // outcome is known. In the table it is true just for a file that was created and isn't
    // complete.
    EXPECT_EQ(left::ToRemove(facts), c.toRemove);
    facts.removed = c.removed;
    facts.missing = c.missing;
    EXPECT_STREQ(left::Text(facts, After::kFailure), c.afterFailure);
    EXPECT_STREQ(left::Text(facts, After::kInterruption), c.afterInterruption);
  }
}

}  // namespace

TEST(LocalTime, TheTextCarriesTheOffsetEastOfUtc) {
  // The tm fields count months from 0 and years from 1900, so 0 and 127 stand for January 2027.
  const std::tm local{
      .tm_sec = 5, .tm_min = 10, .tm_hour = 23, .tm_mday = 2, .tm_mon = 0, .tm_year = 127};
  // The time is local already, so the offset is only appended and never shifts the clock. The sign
  // covers hours and minutes together: -210 is 3 hours 30 minutes west and gives -03:30, while 345
  // is 5 times 60 plus 45 and gives +05:45.
  const struct {
    long offsetMinutes;
    const char* text;
  } cases[] = {{60, "2027-01-02T23:10:05+01:00"},
               {0, "2027-01-02T23:10:05+00:00"},
               {-210, "2027-01-02T23:10:05-03:30"},
               {345, "2027-01-02T23:10:05+05:45"}};
  for (const auto& c : cases) {
    EXPECT_EQ(platform::LocalTimeText(local, c.offsetMinutes), c.text) << c.offsetMinutes;
  }
  // The clock's own reading has that form.
  EXPECT_EQ(platform::LocalTimeNow().size(), std::string("2027-01-02T23:10:05+01:00").size());
}
