#include "service/event_report.h"

#include "base/strings.h"

namespace korvex::service {

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kInformation:
      return "information";
    case EventType::kWarning:
      return "warning";
    case EventType::kError:
      return "error";
  }
  return "information";
}

std::string EventText(std::string_view text) {
  std::string escaped = EscapeControls(text);
  if (escaped.size() <= kMaxEventText) return escaped;
  std::size_t end = kMaxEventText;
  // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(escaped[end]) & 0xC0) == 0x80) --end;
  escaped.resize(end);
  return escaped;
}

}  // namespace korvex::service
