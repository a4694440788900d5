#include "base/error.h"

namespace korvex {
namespace {

ErrorCategory CategoryOf(std::uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorServiceDoesNotExist:
      return ErrorCategory::kNotFound;
    case kErrorTimeout:
      return ErrorCategory::kTimedOut;
    default:
      return ErrorCategory::kNone;
  }
}

}  // namespace

Error Error::System(std::uint32_t code) { return System(code, SystemMessage(code)); }

Error Error::System(std::uint32_t code, std::string text) {
  Error e(std::move(text));
  e.code_ = code;
  e.category_ = CategoryOf(code);
  return e;
}

Error Error::Wrap(std::string_view context, Error inner) { return Wrap(context, std::move(inner), ": "); }

Error Error::Wrap(std::string_view context, Error inner, std::string_view separator) {
  Error e(std::string(context) + std::string(separator) + inner.message());
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

std::uint32_t Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    // The first nonzero number met from the outside wins.
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

bool Error::Is(std::uint32_t system_code) const {
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    if (e->code_ == system_code) return true;
  }
  return false;
}

bool Error::IsIn(ErrorCategory category) const {
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    if (e->category_ == category) return true;
  }
  return false;
}

}  // namespace korvex
