// A stand-in for a system that gives no inotify watches, loaded into a run of quelbex-batch with
// LD_PRELOAD: with QUELBEX_INOTIFY_FAILS=watch every inotify_add_watch fails as past the limit of
// watches (ENOSPC), with QUELBEX_INOTIFY_FAILS=init inotify_init1 fails as past the limit of
// instances (EMFILE).

#include <dlfcn.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool Fails(const char* call) {
  const char* which = std::getenv("QUELBEX_INOTIFY_FAILS");
  return which && std::strcmp(which, call) == 0;
}

}  // namespace

extern "C" int inotify_init1(int flags) {
  using Init = int (*)(int);
  static Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "inotify_init1"));
  if (Fails("init")) {
    errno = EMFILE;
    return -1;
  }
  return real(flags);
}

extern "C" int inotify_add_watch(int fd, const char* path, std::uint32_t mask) {
  using Add = int (*)(int, const char*, std::uint32_t);
  static Add real = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "inotify_add_watch"));
  if (Fails("watch")) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, path, mask);
}
