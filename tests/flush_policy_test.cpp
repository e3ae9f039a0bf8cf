// Which file systems one syncfs makes durable as each file's own flush would: ext4 with its
// journal, mounted for writing, on Linux 5.17 and later; every other file keeps its own flush.

#include "platform/flush_policy.h"

#include <gtest/gtest.h>

namespace {

using platform::FlushPolicy;

constexpr FlushPolicy kSyncfs = FlushPolicy::kWholeFileSystem;
constexpr FlushPolicy kEachFile = FlushPolicy::kEachFile;

constexpr const char* kJournal = "1234\n";  // the journal thread's id
constexpr const char* kRelease = "6.8.0-45-generic";

TEST(FlushPolicy, SyncfsOnlyOnExt4WithItsJournalFromLinux5_17) {
  struct Case {
    const char* name;
    platform::FlushFacts facts;
    FlushPolicy expected;
  };
  const Case cases[] = {
      {"ext4 with its journal", {kRelease, "ext4", "rw,relatime", kJournal}, kSyncfs},
      {"5.17", {"5.17.0", "ext4", "rw", kJournal}, kSyncfs},
      {"a later major", {"10.0.1", "ext4", "rw", kJournal}, kSyncfs},
      {"remounted read-only only after an error",
       {kRelease, "ext4", "rw,errors=remount-ro", kJournal},
       kSyncfs},
      {"5.16 drops the file system's own errors", {"5.16.20", "ext4", "rw", kJournal}, kEachFile},
      {"4.18", {"4.18.0-513.el8.x86_64", "ext4", "rw", kJournal}, kEachFile},
      {"a release that tells no version", {"", "ext4", "rw", kJournal}, kEachFile},
      {"ext4 without a journal", {kRelease, "ext4", "rw", "<none>\n"}, kEachFile},
      {"ext4 whose journal can't be told", {kRelease, "ext4", "rw", ""}, kEachFile},
      {"ext4 read-only", {kRelease, "ext4", "ro,relatime", kJournal}, kEachFile},
      {"xfs", {kRelease, "xfs", "rw,attr2,inode64", ""}, kEachFile},
      {"btrfs", {kRelease, "btrfs", "rw,space_cache=v2", ""}, kEachFile},
      {"tmpfs", {kRelease, "tmpfs", "rw,size=1024k", ""}, kEachFile},
      {"overlay over an ext4",
       {kRelease, "overlay", "rw,lowerdir=/l,upperdir=/u", kJournal},
       kEachFile},
      {"fuse", {kRelease, "fuse.sshfs", "rw,user_id=0", ""}, kEachFile},
      {"nfs", {kRelease, "nfs4", "rw,vers=4.2", ""}, kEachFile},
      {"ext3 by the ext4 driver", {kRelease, "ext3", "rw", kJournal}, kEachFile},
      {"ext2", {kRelease, "ext2", "rw", ""}, kEachFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ChooseFlush(c.facts), c.expected);
  }
}

TEST(FlushPolicy, SyncfsReportsEveryErrorFromLinux5_17) {
  struct Case {
    const char* release;
    bool expected;
  };
  const Case cases[] = {
      {"5.17.0", true},   {"5.17", true},   {"6.0.0", true},   {"6.8.0-45-generic", true},
      {"5.16.20", false}, {"5.8.0", false}, {"4.19.0", false}, {"5", false},
      {"", false},        {"Linux", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(platform::SyncfsReportsAll(c.release), c.expected);
  }
}

}  // namespace
