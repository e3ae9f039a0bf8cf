// Win32 backend of the name conversions: a path holds UTF-16, converted to and from UTF-8 by the
// system's own calls. Also the wide and long forms of a name that the other Win32 calls take.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <climits>

#include "platform/path_text.h"
#include "platform/win32_internal.h"

namespace platform {
namespace {

// Paths from this length on need the long form: MAX_PATH less the 12 characters that a folder
// keeps free for the 8.3 name of a file in it.
constexpr std::size_t kLongPath = MAX_PATH - 12;

// A raw name (\\?\ or \\.\) goes to the system as it is, unparsed.
bool IsRaw(std::wstring_view name) {
  return name.size() >= 4 && name[0] == L'\\' && name[1] == L'\\' &&
         (name[2] == L'?' || name[2] == L'.') && name[3] == L'\\';
}

}  // namespace

std::wstring win32::WideOf(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int size = static_cast<int>(utf8.size());
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string win32::Utf8Of(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  int size = static_cast<int>(wide.size());
  int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::wstring win32::LongPathForm(std::string_view utf8) {
  std::wstring wide = WideOf(utf8);
  if (IsRaw(wide)) return wide;
  DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return wide;
  full.resize(length);
  if (full.size() < kLongPath || IsRaw(full)) return wide;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(win32::WideOf(utf8));
}

std::string TextOf(const std::filesystem::path& path) {
  return win32::Utf8Of(path.native());
}

}  // namespace platform
