/*
 * Writes log bytes to a Windows standard handle by a route chosen once, in the constructor:
 * nowhere, raw to a file or pipe, as UTF-16 to a console, or as UTF-16 with colours turned into
 * attributes. On the last route TranslateForConsole updates current_, which carries the colour
 * from one Write to the next. Nothing here locks, so calls on one writer must not overlap.
 */
#include <windows.h>

#include <algorithm>

#include "log/console.h"
#include "base/unicode_windows.h"

namespace korvex::log {
namespace {

class StdHandleWriter final : public Writer {
 public:
  StdHandleWriter(DWORD which, const char* name) : handle_(GetStdHandle(which)), name_(name) {
    if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
      kind_ = Kind::kNone;
      return;
    }
    DWORD mode = 0;
    // GetConsoleMode fails on a handle that is not a console, which marks a redirected stream;
    // that one gets the bytes with their escape sequences.
    if (!GetConsoleMode(handle_, &mode)) {
      kind_ = Kind::kFile;
      return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    // Translation needs the present attributes as the target of a reset; if they cannot be read,
    // the text goes out untranslated.
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 && GetConsoleScreenBufferInfo(handle_, &info)) {
      kind_ = Kind::kTranslate;
      defaults_ = current_ = info.wAttributes;
    } else {
      kind_ = Kind::kConsole;
    }
  }

  Status Write(std::string_view bytes) override {
    switch (kind_) {
      case Kind::kNone: return {};  // a service has no standard streams: nowhere to write
      case Kind::kFile: return WriteBytes(bytes);
      case Kind::kConsole: return WriteConsoleText(bytes);
      case Kind::kTranslate: break;
    }
    for (const ConsoleOp& op : TranslateForConsole(bytes, current_, defaults_)) {
      if (op.attributes) {
        if (!SetConsoleTextAttribute(handle_, *op.attributes)) return Failure();
      } else if (Status written = WriteConsoleText(op.text); !written) {
        return written;
      }
    }
    return {};
  }

 private:
  enum class Kind { kNone, kFile, kConsole, kTranslate };

  // Call this right after the failed Windows call, as a later one can overwrite the code
  // GetLastError returns.
  Status Failure() const { return Fail(Error::Wrap(std::string("write ") + name_, Error::System(GetLastError()))); }

  Status WriteBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD written = 0;
      // WriteFile takes a 32-bit length, so larger input goes out in pieces of at most 1 GiB
      // rather than being cut by the cast.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) return Failure();
      bytes.remove_prefix(written);
    }
    return {};
  }

  // The console takes UTF-16 whatever its code page.
  Status WriteConsoleText(std::string_view text) {
    const std::wstring wide = Widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
      if (!WriteConsoleW(handle_, rest.data(), chunk, &written, nullptr)) return Failure();
      // A call that succeeds but takes nothing would otherwise repeat for ever.
      if (written == 0) break;
      rest.remove_prefix(written);
    }
    return {};
  }

  HANDLE handle_;  // borrowed: the process's standard stream
  const char* name_;
  Kind kind_ = Kind::kNone;
  WORD defaults_ = 0;
  WORD current_ = 0;
};

}  // namespace

std::unique_ptr<Writer> MakeStdoutWriter() {
  return std::make_unique<StdHandleWriter>(STD_OUTPUT_HANDLE, "/dev/stdout");
}
std::unique_ptr<Writer> MakeStderrWriter() {
  return std::make_unique<StdHandleWriter>(STD_ERROR_HANDLE, "/dev/stderr");
}

}  // namespace korvex::log
