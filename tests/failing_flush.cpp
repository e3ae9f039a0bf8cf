// A disk that fails to keep one file, loaded into a run with LD_PRELOAD: fsync and fdatasync of a
// file whose name is QUELBEX_FAILING_FLUSH fail with EIO, as they do after a write-back error, and
// so does syncfs while the process holds that file open, as it reports an error of any file of its
// file system; every other flush goes to the C library.

#include <dirent.h>
#include <dlfcn.h>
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

template <typename Flush>
int Forward(const char* symbol, int fd) {
  static Flush real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, symbol));
  if (Fails(fd)) {
    errno = EIO;
    return -1;
  }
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

}  // namespace

extern "C" int fsync(int fd) {
  return Forward<int (*)(int)>("fsync", fd);
}

extern "C" int fdatasync(int fd) {
  return Forward<int (*)(int)>("fdatasync", fd);
}

extern "C" int syncfs(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "syncfs"));
  if (HoldsFailingFile()) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
