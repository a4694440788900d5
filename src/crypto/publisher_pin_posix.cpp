#include "crypto/publisher_pin.h"

namespace korvex::crypto {

// A build for another system refuses the pin at configure time.
Status VerifyPublisher(const std::string& utf8_path, std::string_view) {
  return Fail("the Authenticode signature of " + utf8_path + " cannot be checked on this system");
}

}  // namespace korvex::crypto
