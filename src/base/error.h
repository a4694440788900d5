// Error values: a text, an optional wrapped inner error and an optional
// Windows error number. Failures travel as values (std::expected), never as
// exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvex {

// What a caller decides on, beside the text. An error belongs to the
// categories of itself and of every error it wraps.
enum class ErrorCategory : std::uint8_t {
  kNone,
  // The thing asked for is not there: a missing file, key, value or service.
  kNotFound,
  // It did not end within its time limit.
  kTimedOut,
  // A stop was asked for and the work was cut off.
  kCancelled,
  // A failure that may go away by itself (a connection refused or cut, a
  // stall, a cancelled transfer): worth trying again soon.
  kTransient,
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A Windows system error: the number and the system's message for it
  // (FormatMessage on Windows, the same English texts elsewhere). The
  // numbers of a missing file, path, key or service are kNotFound, that of
  // a time-out kTimedOut.
  [[nodiscard]] static Error System(std::uint32_t code);
  // The same number with a text of the caller's: the POSIX layer keeps the
  // host's own words beside the Windows number it maps a failure to.
  [[nodiscard]] static Error System(std::uint32_t code, std::string text);

  // "context: inner", keeping the inner error reachable for Is().
  [[nodiscard]] static Error Wrap(std::string_view context, Error inner);
  // The same with another separator, for texts that read "context inner".
  [[nodiscard]] static Error Wrap(std::string_view context, Error inner, std::string_view separator);

  // The same error, marked with the category.
  [[nodiscard]] Error In(ErrorCategory category) && {
    category_ = category;
    return std::move(*this);
  }
  // True when this error or any error it wraps is in the category.
  [[nodiscard]] bool IsIn(ErrorCategory category) const;
  [[nodiscard]] bool IsNotFound() const { return IsIn(ErrorCategory::kNotFound); }
  [[nodiscard]] bool IsTimedOut() const { return IsIn(ErrorCategory::kTimedOut); }
  [[nodiscard]] bool IsCancelled() const { return IsIn(ErrorCategory::kCancelled); }

  // The whole text, inner errors included.
  [[nodiscard]] const std::string& message() const { return text_; }
  // The Windows error number of this error or, failing that, of the
  // innermost error that carries one; 0 when none does.
  [[nodiscard]] std::uint32_t code() const;
  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* inner() const { return inner_.get(); }
  // True when this error or any error it wraps carries the number.
  [[nodiscard]] bool Is(std::uint32_t system_code) const;

 private:
  std::string text_;
  std::uint32_t code_ = 0;
  ErrorCategory category_ = ErrorCategory::kNone;
  std::shared_ptr<const Error> inner_;
};

// A value or why there is none. Dropping one unread is a compile-time
// warning: a failure is either handled, passed on, or discarded on purpose
// with Ignore and a reason.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}  // NOLINT: implicit
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT: implicit
};
using Status = Result<void>;

// Discards a result whose failure changes nothing for the caller; `why`
// says so where it is done, for the reader.
template <typename T>
void Ignore(const Result<T>& /*result*/, std::string_view /*why*/) {}

// Shorthand for returning a failure: `return Fail("...")`.
[[nodiscard]] inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

// The system's message text for a Windows error number (platform file).
[[nodiscard]] std::string SystemMessage(std::uint32_t code);

// Windows error numbers the code base names.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidLevel = 124;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// Whether the error says a file is not there: a missing directory on its
// path counts as a missing file, as it does for "does not exist".
[[nodiscard]] inline bool IsMissingFile(const Error& error) { return error.IsNotFound(); }

}  // namespace korvex
