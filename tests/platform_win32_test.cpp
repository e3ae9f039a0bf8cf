// The Win32 backend's names: UTF-8 to UTF-16 and back, and the long form that lifts the old limit
// of 260 characters on any Windows, which Wine, without that limit, can't show by running.

#include <gtest/gtest.h>

#include <string>

#include "platform/win32_internal.h"

namespace {

using platform::win32::LongPathForm;

TEST(Win32Names, Utf8AndUtf16ConvertBothWaysAndReplaceWhatIsNeither) {
  EXPECT_EQ(platform::win32::WideOf("Å走Ж"), L"\u00c5\u8d70\u0416");
  EXPECT_EQ(platform::win32::Utf8Of(L"\u00c5\u8d70\u0416\U0001F52C"), "Å走Ж\U0001F52C");
  EXPECT_EQ(platform::win32::WideOf("a\xff"
                                    "b"),
            L"a\ufffd"
            L"b");  // no UTF-8
  EXPECT_EQ(platform::win32::Utf8Of(std::wstring(L"a\xd800"
                                                 L"b")),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(platform::win32::WideOf(""), L"");
}

TEST(Win32Names, OnlyPathsPastTheLimitTakeTheLongForm) {
  const std::string folders(300, 'x');
  const std::wstring wideFolders(300, L'x');
  struct Case {
    const char* what;
    std::string path;
    std::wstring expected;
  };
  const Case cases[] = {
      {"short, relative", "a/b.spm", L"a/b.spm"},
      {"short, absolute, not normalised", "C:/x/./y/../z.spm", L"C:/x/./y/../z.spm"},
      {"a device", "NUL", L"NUL"},
      {"long, normalised", "C:/" + folders + "/./y/../Ä.spm",
       L"\\\\?\\C:\\" + wideFolders + L"\\\u00c4.spm"},
      {"long, on a share", "\\\\server\\share\\" + folders,
       L"\\\\?\\UNC\\server\\share\\" + wideFolders},
      {"long, already raw", "\\\\?\\C:\\" + folders + "\\..",
       L"\\\\?\\C:\\" + wideFolders + L"\\.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LongPathForm(c.path), c.expected);
  }
}

}  // namespace
