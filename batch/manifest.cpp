// The manifest, in the order of this file: the header record and the lines of sha256sum; a file
// appended a line at a time; the writer of the two files.

#include "batch/manifest.h"

#include "batch/report_page.h"
#include "formats/reader.h"
#include "formats/system_failure.h"

std::string ManifestHeader(const RunOrigin& origin) {
  std::string command;
  for (const std::string& word : origin.command) {
    if (!command.empty()) command += ',';
    command.append(JsonString(word));
  }
  return "{\"run\":{\"version\":" + JsonString(origin.version) + ",\"command\":[" + command +
         "],\"host\":" + JsonString(origin.host) + ",\"started\":" + JsonString(origin.started) +
         ",\"folder\":" + JsonString(origin.folder) + "}}";
}

bool InManifest(const ScanRecord& record) {
  const bool written = record.outcome == Outcome::kConverted ||
                       record.outcome == Outcome::kRepaired || record.outcome == Outcome::kUpToDate;
  return written && record.scanSha256 && record.imageSha256;
}

std::string Sha256SumLine(std::string_view hex, std::string_view path) {
  std::string name;
  bool escaped = false;
  for (char c : path) {
    const char* as = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
    if (as) {
      name += as;
      escaped = true;
    } else {
      name += c;
    }
  }
  // (Built with append: GCC 12 warns wrongly about operator+ over these.)
  std::string line = escaped ? "\\" : "";
  line.append(hex).append("  ").append(name).append("\n");
  return line;
}

std::optional<std::string> Sha256SumPath(std::string_view line) {
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  if (line.size() < 67 || line.substr(64, 2) != "  ") return std::nullopt;
  std::string_view name = line.substr(66);
  if (!escaped) return std::string(name);
  std::string path;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      path += name[i];
      continue;
    }
    if (++i == name.size()) return std::nullopt;
    const char c = name[i];
    if (c != '\\' && c != 'n' && c != 'r') return std::nullopt;
    path += c == 'n' ? '\n' : c == 'r' ? '\r' : '\\';
  }
  return path;
}

std::string ChecksumPath(const std::string& path) {
  return path + ".sha256";
}

std::optional<Failure> ReadManifestFile(const std::string& path, std::string& text) {
  platform::OpenResult opened = OpenToRead(path.c_str());
  if (!opened.file.is_open()) {
    return SystemFailure(path.c_str(), "can't open the manifest", opened.error);
  }
  char buffer[1 << 16];
  for (;;) {
    platform::Transfer got = platform::Read(opened.file, buffer, sizeof buffer);
    if (got.error != 0) return SystemFailure(path.c_str(), "can't read the manifest", got.error);
    if (got.moved == 0) return std::nullopt;
    text.append(buffer, got.moved);
  }
}

std::optional<Failure> AppendedFile::Open(const std::string& path, bool append, std::string* kept) {
  path_ = path;
  // A FIFO would hold the open until a reader came.
  if (platform::InfoAt(path.c_str()).kind == platform::Kind::kStream) {
    return Failure{.path = path, .what = "not a regular file"};
  }
  platform::OpenResult opened =
      platform::OpenFile(path.c_str(), platform::Access::kWrite, platform::Share::kRead,
                         platform::Disposition::kOpenAlways);
  if (!opened.file.is_open()) return SystemFailure(path.c_str(), "can't open", opened.error);
  // A file that the open created is held with the right to delete it (on Windows, no reader
  // that does not share that right may open it): opened again as it is, others may read it.
  if (opened.created) {
    opened.file = platform::File();
    platform::OpenResult again =
        platform::OpenFile(path.c_str(), platform::Access::kWrite, platform::Share::kRead,
                           platform::Disposition::kOpenExisting);
    if (!again.file.is_open()) return SystemFailure(path.c_str(), "can't open", again.error);
    again.created = true;
    opened = std::move(again);
  }
  if (!opened.info.regular) return Failure{.path = path, .what = "not a regular file"};
  file_ = std::move(opened.file);
  // Read once no other writer may add to it.
  std::string text;
  if (append) {
    if (std::optional<Failure> failure = ReadManifestFile(path, text)) return failure;
  }
  // A line that a crash cut is no record; what comes after it must not join it.
  text.erase(text.find_last_of('\n') + 1);
  end_ = text.size();
  if (platform::ErrorCode error = platform::SetEndOfFile(file_, end_)) {
    return SystemFailure(path.c_str(), "can't cut", error);
  }
  if (platform::ErrorCode error = platform::Flush(file_)) {
    return SystemFailure(path.c_str(), "can't flush", error);
  }
  if (opened.created) {
    if (platform::ErrorCode error = platform::FlushFolderOf(path.c_str())) {
      return SystemFailure(path.c_str(), "can't flush the folder of", error);
    }
  }
  if (kept) *kept = std::move(text);
  return std::nullopt;
}

std::optional<Failure> AppendedFile::Append(std::string_view lines) {
  platform::Transfer put = platform::WriteAt(file_, end_, lines.data(), lines.size());
  if (put.error == 0) {
    end_ += put.moved;
    return std::nullopt;
  }
  // Part of a line is no record: a reader would take it for a cut last line, and the next one
  // would join it.
  if (put.moved > 0) platform::SetEndOfFile(file_, end_);
  return SystemFailure(path_.c_str(), "can't write", put.error);
}

std::optional<Failure> AppendedFile::Flush() {
  if (platform::ErrorCode error = platform::Flush(file_)) {
    return SystemFailure(path_.c_str(), "can't flush", error);
  }
  return std::nullopt;
}

std::optional<Failure> ManifestWriter::Open(const std::string& path, bool append,
                                            const std::string& header) {
  std::lock_guard lock(mutex_);
  path_ = path;
  std::string sums;
  if (auto failure = records_.Open(path, append)) return failure;
  if (auto failure = sums_.Open(ChecksumPath(path), append, &sums)) return failure;
  for (std::size_t at = 0; at < sums.size();) {
    std::size_t end = sums.find('\n', at);
    std::string line = sums.substr(at, end + 1 - at);
    if (std::optional<std::string> named = Sha256SumPath(sums.substr(at, end - at))) {
      at_.insert_or_assign(*named, lines_.size());
    }
    lines_.push_back(std::move(line));
    at = end + 1;
  }
  return records_.Append(header + "\n");
}

std::optional<Failure> ManifestWriter::Forget(const std::set<std::string>& paths) {
  std::lock_guard lock(mutex_);
  bool forgotten = false;
  for (const std::string& path : paths) {
    auto it = at_.find(path);
    if (it == at_.end()) continue;
    lines_[it->second].clear();
    at_.erase(it);
    forgotten = true;
  }
  if (!forgotten || failure_) return std::nullopt;
  return RewriteSums();
}

std::optional<Failure> ManifestWriter::RewriteSums() {
  std::string document;
  for (const std::string& line : lines_) document += line;
  // The file in place is replaced whole, then appended to again.
  sums_.Close();
  const std::string sumsPath = ChecksumPath(path_);
  if (auto failure = WriteReportPage(sumsPath, document)) return Keep(failure);
  return Keep(sums_.Open(sumsPath, true));
}

void ManifestWriter::Add(const ScanRecord& record) {
  if (!InManifest(record)) return;
  std::lock_guard lock(mutex_);
  if (failure_) return;
  std::string image = Sha256SumLine(Sha256Text(*record.imageSha256), record.image);
  std::string scan = Sha256SumLine(Sha256Text(*record.scanSha256), record.scan);
  if (Keep(records_.Append(JsonRecord(record) + "\n"))) return;
  // A scan of several images is named once.
  std::string added;
  bool replaced = false;
  for (const auto& [path, line] : {std::pair{&record.image, &image}, {&record.scan, &scan}}) {
    auto it = at_.find(*path);
    if (it != at_.end() && lines_[it->second] == *line) continue;
    if (it != at_.end()) {
      lines_[it->second].clear();
      replaced = true;
    }
    at_.insert_or_assign(*path, lines_.size());
    lines_.push_back(*line);
    added += *line;
  }
  // A path named with another hash (an image up to date that a run without the manifest made
  // again) was not forgotten first: its old line must leave the file, lest sha256sum -c fail.
  Keep(replaced ? RewriteSums() : sums_.Append(added));
}

std::optional<Failure> ManifestWriter::Keep(std::optional<Failure> failure) {
  // After a stop every write is refused: the images that end then go without their records,
  // which is no fault of the manifest.
  if (failure && failure->interrupted) return failure;
  if (failure && !failure_) failure_ = std::move(failure);
  return failure_;
}

std::optional<Failure> ManifestWriter::Flush() {
  std::lock_guard lock(mutex_);
  if (records_.is_open()) Keep(records_.Flush());
  if (sums_.is_open()) Keep(sums_.Flush());
  if (!failure_ || said_) return std::nullopt;
  said_ = true;
  return failure_;
}
