#pragma once
// Names of files and folders as the programs hold them, in UTF-8, and as std::filesystem holds
// them. On Windows a path keeps its name in UTF-16, and this tool chain's library builds a path
// from a narrow string byte by byte but turns it back into UTF-8: a name outside ASCII would come
// back from every round trip encoded once more ("Ä" as "Ã\u0084"). Every conversion between the
// two goes through these calls instead. On POSIX both are the bytes of the name as they are.

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

/// The path named by |utf8|. Bytes that are no UTF-8 become U+FFFD on Windows (a name that then
/// can't be found, and is reported as such); on POSIX they stay as they are.
std::filesystem::path PathOf(std::string_view utf8);

/// The name of |path| in UTF-8, the inverse of PathOf. On Windows a lone surrogate in the name
/// becomes U+FFFD.
std::string TextOf(const std::filesystem::path& path);

}  // namespace platform
