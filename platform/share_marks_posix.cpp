// The share modes' marks between processes, and the rule that the table of the process applies
// (share_marks_posix.h).

#include "platform/share_marks_posix.h"

#include <fcntl.h>

#include <cerrno>

namespace platform::posix {
namespace {

bool Shares(Share share, Access access) {
  int bit = access == Access::kRead ? int(Share::kRead) : int(Share::kWrite);
  return (int(share) & bit) != 0;
}

// The marks: what a handle does and what it denies to others, a byte each. Every quelbex run,
// an older one too, looks for them at these places.
enum Mark { kReads, kWrites, kDeniesRead, kDeniesWrite, kMarks };
constexpr off_t kMarkBase = 0x7fffffffffff0000;

struct flock MarkLock(int first, int last, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkBase + first;
  lock.l_len = last - first + 1;
  return lock;
}

enum class Placed { kYes, kConflict, kNoLocks };

// Takes a lock on the marks from |first| to |last| in one call, on none of them where one
// conflicts. A lock on a descriptor open only for writing must be exclusive, so two handles that
// write the same file conflict here even where their share modes allow it; one quelbex run never
// opens a file for writing twice.
Placed PlaceMarks(int fd, int first, int last, bool readable) {
  struct flock lock = MarkLock(first, last, readable ? F_RDLCK : F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return Placed::kYes;
  if (errno == EAGAIN || errno == EACCES) return Placed::kConflict;
  return Placed::kNoLocks;  // EINVAL, ENOLCK, EOPNOTSUPP
}

// Whether another handle holds any of the marks from |first| to |last|.
bool MarkedByOthers(int fd, int first, int last) {
  struct flock lock = MarkLock(first, last, F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

bool MayShare(Access access, Share share, Access otherAccess, Share otherShare) {
  if (!Shares(otherShare, access) || !Shares(share, otherAccess)) return false;
  return !(access == Access::kWrite && otherAccess == Access::kWrite);
}

// Where the file system has no such locks, only the table of this process protects the file.
ErrorCode SharedAcrossProcesses(int fd, Access access, Share share) {
  const bool readable = access == Access::kRead;
  const bool sharesRead = Shares(share, Access::kRead);
  const bool sharesWrite = Shares(share, Access::kWrite);
  const bool places[kMarks] = {readable, !readable, !sharesRead, !sharesWrite};
  const bool refusedBy[kMarks] = {!sharesRead, !sharesWrite, readable, !readable};
  // A writer that denies reading (every image writer) is refused by any mark of another handle,
  // and refuses every other handle by its own (a reader looks for its deny-read mark, a writer's
  // exclusive lock on its write mark fails): one exclusive lock on all four both places its marks
  // and looks for theirs. That it also seems to read and to deny writing refuses nobody more.
  if (!readable && !sharesRead) {
    Placed placed = PlaceMarks(fd, kReads, kDeniesWrite, false);
    return placed == Placed::kConflict ? kSharingViolation : 0;
  }
  for (int mark = 0; mark < kMarks; ++mark) {
    if (!places[mark]) continue;
    Placed placed = PlaceMarks(fd, mark, mark, readable);
    if (placed == Placed::kConflict) return kSharingViolation;
    if (placed == Placed::kNoLocks) return 0;
  }
  // As a rule one look over all four marks finds none of others'. A mark found may be one that
  // refuses nobody (another's write mark, to a reader that shares writing): each mark that refuses
  // this handle is then looked at on its own.
  if (!MarkedByOthers(fd, kReads, kDeniesWrite)) return 0;
  for (int mark = 0; mark < kMarks; ++mark) {
    if (refusedBy[mark] && MarkedByOthers(fd, mark, mark)) return kSharingViolation;
  }
  return 0;
}

}  // namespace platform::posix
