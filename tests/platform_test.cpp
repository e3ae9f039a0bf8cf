// The platform layer as the converter relies on it, on every system: share modes within the
// process, "open always" without truncation, and folders that can't be opened as files.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"
#include "temp_dir.h"

namespace {

using platform::Access;
using platform::Disposition;
using platform::Share;

platform::OpenResult Open(const std::string& path, Access access, Share share,
                          Disposition disposition = Disposition::kOpenAlways) {
  return platform::OpenFile(path.c_str(), access, share, disposition);
}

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
  PutFile(path, {1, 2, 3});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::OpenResult first = Open(path, c.firstAccess, c.firstShare);
    ASSERT_TRUE(first.file.is_open()) << platform::DescribeError(first.error);
    platform::OpenResult second = Open(path, c.secondAccess, c.secondShare);
    EXPECT_EQ(second.file.is_open(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(second.error, platform::kSharingViolation);
    }
  }
  // Once every handle is closed, any open succeeds again.
  EXPECT_TRUE(Open(path, Access::kWrite, Share::kNone).file.is_open());
  EXPECT_EQ(GetFile(path), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(OpenFile, OpenAlwaysCreatesOrKeepsAndOpenExistingCreatesNothing) {
  TempDir dir;
  const std::string path = dir / "file";
  platform::OpenResult missing =
      Open(path, Access::kRead, Share::kWrite, Disposition::kOpenExisting);
  EXPECT_FALSE(missing.file.is_open());
  EXPECT_NE(missing.error, 0);
  EXPECT_FALSE(std::filesystem::exists(path));

  platform::OpenResult created = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(created.file.is_open());
  EXPECT_TRUE(created.created);
  const char data[] = "0123456789";
  EXPECT_EQ(platform::Write(created.file, data, 10).moved, 10u);
  EXPECT_EQ(platform::Close(created.file), 0);

  platform::OpenResult again = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(again.file.is_open());
  EXPECT_FALSE(again.created);
  EXPECT_EQ(platform::Write(again.file, "ab", 2).moved, 2u);
  EXPECT_EQ(platform::Close(again.file), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 10u);  // not truncated

  platform::OpenResult reader =
      Open(path, Access::kRead, Share::kWrite, Disposition::kOpenExisting);
  ASSERT_TRUE(reader.file.is_open());
  platform::FileInfo size = platform::InfoOf(reader.file);
  EXPECT_TRUE(size.regular);
  EXPECT_EQ(size.bytes, 10u);
  char back[16] = {};
  EXPECT_EQ(platform::SeekTo(reader.file, 0), 0);
  platform::Transfer read = platform::Read(reader.file, back, sizeof back);
  EXPECT_EQ(read.moved, 10u);  // the file ended
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(std::string(back), "ab23456789");
}

TEST(OpenFile, SetEndOfFileCutsAtThePosition) {
  TempDir dir;
  const std::string path = dir / "file";
  PutFile(path, std::vector<std::uint8_t>(100, 7));
  platform::OpenResult opened = Open(path, Access::kWrite, Share::kWrite);
  ASSERT_TRUE(opened.file.is_open());
  EXPECT_EQ(platform::SeekTo(opened.file, 0), 0);
  EXPECT_EQ(platform::Write(opened.file, "xyz", 3).error, 0);
  EXPECT_EQ(platform::SetEndOfFile(opened.file), 0);
  EXPECT_EQ(platform::Flush(opened.file), 0);
  EXPECT_EQ(platform::Close(opened.file), 0);
  EXPECT_EQ(GetFile(path), (std::vector<std::uint8_t>{'x', 'y', 'z'}));
}

TEST(OpenFile, AFolderIsNotAFile) {
  TempDir dir;
  const std::string folder = dir / "folder";
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(
      Open(folder, Access::kRead, Share::kWrite, Disposition::kOpenExisting).file.is_open());
  EXPECT_FALSE(Open(folder, Access::kWrite, Share::kWrite).file.is_open());
}

}  // namespace
