// The executable carries the event log's message table: every event ID the
// updater reports has a message there that shows the entry's text, as
// Event Viewer formats it from the registered EventMessageFile.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/unicode_windows.h"
#include "support/binary_path.h"
#include "updater/events.h"

namespace korvex::testing {
namespace {

TEST(EventMessages, EveryEventIdShowsItsTextFromTheExecutable) {
  const std::wstring exe = Widen(BinaryPath(KORVEX_UPDATER_TARGET));
  HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << GetLastError();
  // Text with what a message could take for its own syntax.
  const std::wstring text = L"korvex-service 2.0.0: 100% \"done\" \u00e9";
  for (updater::Event event : updater::kEvents) {
    const auto id = static_cast<DWORD>(event);
    SCOPED_TRACE(id);
    const DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    wchar_t buffer[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, image, id,
                                        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 512,
                                        reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
    ASSERT_GT(length, 0u) << "no message " << id << ": " << GetLastError();
    EXPECT_EQ(std::wstring(buffer, length), text + L"\r\n");
  }
  // An ID the updater never reports has no message.
  wchar_t buffer[64] = {};
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, image, 999, 0, buffer, 64,
                           nullptr),
            0u);
  FreeLibrary(image);
}

}  // namespace
}  // namespace korvex::testing
