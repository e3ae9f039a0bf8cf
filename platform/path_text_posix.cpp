// POSIX backend of the name conversions: a path is the bytes of its name.

#include "platform/path_text.h"

namespace platform {

std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string TextOf(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace platform
