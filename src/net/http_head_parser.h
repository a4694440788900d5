// The one reading of a response head for both halves of the transport:
// libcurl hands it over line by line, WinHTTP as one block. Fields keep
// their order; an obsolete folded line (one that begins with a blank or a
// tab) continues the field before it, joined by one blank.
#pragma once

#include <string_view>

#include "net/http_transport.h"

namespace korvex::net {

class HeadParser {
 public:
  // One line of a head, its line break (CRLF or LF) included or not. A
  // status line ("HTTP/...") starts the head over: what came before it was
  // an interim response or a proxy's answer to CONNECT. A line that is no
  // field ("name: value" with a name), and a folded line with no field
  // before it, are ignored.
  void Line(std::string_view line);

  // The head read so far: the status line's code (0 when it has none of
  // three digits) and reason, and the fields.
  [[nodiscard]] const ResponseHead& head() const { return head_; }

 private:
  ResponseHead head_;
};

// A whole head: "STATUS LINE\r\nName: value\r\n...\r\n\r\n".
[[nodiscard]] ResponseHead ParseHead(std::string_view block);

}  // namespace korvex::net
