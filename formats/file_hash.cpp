#include "formats/file_hash.h"

#include <vector>

#include "formats/reader.h"
#include "formats/system_failure.h"
#include "platform/sha256.h"

namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

}  // namespace

std::optional<Failure> HashWholeFile(const char* path, FileHash& hash,
                                     const std::atomic<bool>* stop) {
  const Failure notRegular{
      .path = path, .what = "not a regular file", .code = FailureCode::kNotRegular};
  platform::PathInfo at = platform::InfoAt(path);
  if (at.kind != platform::Kind::kRegular && at.kind != platform::Kind::kMissing) {
    return notRegular;
  }
  platform::OpenResult opened = OpenToRead(path);
  if (!opened.file.is_open()) return SystemFailure(path, "can't open the file", opened.error);
  const platform::FileInfo& info = opened.info;
  if (info.error != 0) return SystemFailure(path, "can't read the file's size", info.error);
  if (!info.regular) return notRegular;
  platform::Sha256Hasher hasher;
  std::vector<std::uint8_t> piece(kPieceBytes);
  std::uint64_t read = 0;
  for (;;) {
    if (stop && stop->load()) return InterruptedFailure(path);
    platform::Transfer got = platform::Read(opened.file, piece.data(), piece.size());
    if (got.error != 0) return SystemFailure(path, "can't read the file", got.error);
    hasher.Update(piece.data(), got.moved);
    read += got.moved;
    if (got.moved < piece.size()) break;  // a read stops short only at the end
  }
  if (auto failure = CheckUnchanged(opened.file, info, path, "can't read the file's size",
                                    "the file changed while it was read")) {
    return failure;
  }
  // What was read must be the file as it was at the open, and still is.
  if (read != info.bytes) {
    return Failure{.path = path,
                   .what = "the file changed while it was read",
                   .code = FailureCode::kChangedWhileRead};
  }
  std::optional<Sha256> digest = hasher.Finish();
  if (!digest) {
    return Failure{
        .path = path, .what = "can't take the file's SHA-256", .code = FailureCode::kOther};
  }
  hash = {.digest = *digest, .bytes = info.bytes, .modified = info.modified};
  return std::nullopt;
}
