// A disk that fails to keep one file, loaded into a run with LD_PRELOAD: fsync and fdatasync of a
// file whose name is QUELBEX_FAILING_FLUSH fail, as they do after a write-back error, with the
// errno QUELBEX_FAILING_FLUSH_ERRNO (EIO where it is not set), and so does syncfs while the process
// holds that file open, as it reports an error of any file of its file system. With
// QUELBEX_FAILING_FLUSH_READ_ONLY set, syncfs reports nothing instead and fstatvfs says that the
// file system is read-only meanwhile, as ext4 remounts itself after an error. Every other call goes
// to the C library.

#include <dirent.h>
#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Fails(int fd) {
  const char* name = std::getenv("QUELBEX_FAILING_FLUSH");
  if (!name) return false;
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[4096];
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) return false;
  target[length] = '\0';
  const char* base = std::strrchr(target, '/');
  return std::strcmp(base ? base + 1 : target, name) == 0;
}

int FailWithChosenError() {
  const char* chosen = std::getenv("QUELBEX_FAILING_FLUSH_ERRNO");
  errno = chosen ? std::atoi(chosen) : EIO;
  return -1;
}

bool ReadOnly() {
  return std::getenv("QUELBEX_FAILING_FLUSH_READ_ONLY") != nullptr;
}

template <typename Flush>
int Forward(const char* symbol, int fd) {
  static Flush real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, symbol));
  if (Fails(fd)) return FailWithChosenError();
  return real(fd);
}

bool HoldsFailingFile() {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return false;
  bool holds = false;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] != '.' && Fails(std::atoi(entry->d_name))) holds = true;
  }
  closedir(fds);
  return holds;
}

template <typename Info>
int ForwardInfo(const char* symbol, int fd, Info* info) {
  static auto real = reinterpret_cast<int (*)(int, Info*)>(dlsym(RTLD_NEXT, symbol));
  int result = real(fd, info);
  if (result == 0 && ReadOnly() && HoldsFailingFile()) info->f_flag |= ST_RDONLY;
  return result;
}

}  // namespace

extern "C" int fsync(int fd) {
  return Forward<int (*)(int)>("fsync", fd);
}

extern "C" int fdatasync(int fd) {
  return Forward<int (*)(int)>("fdatasync", fd);
}

extern "C" int syncfs(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
  if (!ReadOnly() && HoldsFailingFile()) return FailWithChosenError();
  return real(fd);
}

extern "C" int fstatvfs(int fd, struct statvfs* info) {
  return ForwardInfo("fstatvfs", fd, info);
}

#if defined(__GLIBC__) && !defined(__USE_FILE_OFFSET64)
extern "C" int fstatvfs64(int fd, struct statvfs64* info) {
  return ForwardInfo("fstatvfs64", fd, info);
}
#endif
