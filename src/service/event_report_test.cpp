#include "service/event_report.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::service {
namespace {

// An entry's text may carry a server's words (a version, a file name): its
// controls are escaped, so the event log and the POSIX diagnostic line show
// one line; the cut comes after the escapes, so it bounds what is reported.
TEST(EventText, ControlsAreEscapedAndTheTextCutAfterwards) {
  EXPECT_EQ(EventText("successfully installed ko.exe in version 2.0.0\nforged\x1b[31m"),
            R"(successfully installed ko.exe in version 2.0.0\nforged\x1b[31m)");
  EXPECT_EQ(EventText(R"(C:\Korvex "ko.exe")"), R"(C:\Korvex "ko.exe")");

  const std::string controls(kMaxEventText, '\n');
  const std::string escaped = EventText(controls);
  EXPECT_EQ(escaped.size(), kMaxEventText);
  EXPECT_EQ(escaped.substr(0, 6), R"(\n\n\n)");

  // Never inside a UTF-8 sequence: "é" (2 bytes) across the limit goes whole.
  const std::string text = std::string(kMaxEventText - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(EventText(text), std::string(kMaxEventText - 1, 'a'));
}

}  // namespace
}  // namespace korvex::service
