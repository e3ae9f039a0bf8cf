// A stand-in for a file system without open-file-description locks, loaded into a run of quelbex
// with LD_PRELOAD: every F_OFD_* request fails with EINVAL, as it does where such locks are not
// supported; every other fcntl goes to the C library.

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

int Forward(const char* name, int fd, int cmd, void* argument) {
  using Fcntl = int (*)(int, int, ...);
  static Fcntl real = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, name));
  if (cmd == F_OFD_GETLK || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
    errno = EINVAL;
    return -1;
  }
  return real(fd, cmd, argument);
}

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list arguments;
  va_start(arguments, cmd);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return Forward("fcntl", fd, cmd, argument);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list arguments;
  va_start(arguments, cmd);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return Forward("fcntl64", fd, cmd, argument);
}
