#pragma once
// Whether one flush of a whole file system (Linux's syncfs) may stand for each file's own flush
// (FlushFileSystemOf, file.h), decided from text alone: the kernel's release, the file's own line
// of the mount table and what ext4 tells of its journal in /sys/fs/ext4. The POSIX backend gathers
// them; docs/design.md ("Made durable") tells why each counts:
// - Linux 5.17 and later: since 5.8 syncfs reports another file's write-back error, but before
//   5.17 it dropped the file system's own (a journal commit or a flush of the disk's cache that
//   failed);
// - ext4 with its journal, whose syncfs ends with a commit of the journal. Without one, the inodes
//   that syncfs writes go to the disk with no file to report their failure to: a file's own fsync
//   writes its inode itself and reports it. Others are left to their files' flushes: XFS flushes
//   the disk's cache only with a write of its log, FUSE, NFS and ext2's own driver may not at all,
//   and an overlay's syncfs hears nothing of the errors of the file system beneath it;
// - mounted for writing: a file system made read-only (as ext4 remounts itself after an error) has
//   nothing written and nothing to report.

#include <string_view>

namespace platform {

/// What the system tells of a file's file system, as plain text.
struct FlushFacts {
  std::string_view kernelRelease;  // uname(2)'s release: "6.8.0-45-generic"
  std::string_view type;           // the type in the file's own mount line: "ext4"
  std::string_view superOptions;   // that line's super options: "rw,errors=remount-ro"
  std::string_view journalTask;    // /sys/fs/ext4/<device>/journal_task: the journal's thread,
                                   // "<none>" without one, empty where there is no such file
};

enum class FlushPolicy {
  kEachFile,         // each file's own flush (fsync)
  kWholeFileSystem,  // one syncfs through the file, then each file's where it reports an error
};

/// Whether syncfs on a kernel of |release| (uname's) reports every error that an fsync of each
/// file would: 5.17 and later. A release that does not begin "MAJOR.MINOR" does not.
bool SyncfsReportsAll(std::string_view release);

/// How the files of the file system that |facts| tell of are made durable.
FlushPolicy ChooseFlush(const FlushFacts& facts);

}  // namespace platform
