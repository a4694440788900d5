// A release's version, as the backend, "version.json", the agent's
// -version and the publisher's statements write it ("1.2.3", "1.2", "1",
// "1.2.3-rc.1+build"), ordered by semantic-version precedence: short forms
// fill the missing numbers with 0; a pre-release part and a build part only
// after all three numbers; the build part never counts. A text that is no
// version (one with a leading "v" among them) is lower than any version,
// and two such texts are equal.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::release {

class Version {
 public:
  // Never fails: a text that is no version gives an invalid Version.
  [[nodiscard]] static Version Parse(std::string_view text);

  [[nodiscard]] bool valid() const { return valid_; }
  // The text it was parsed from.
  [[nodiscard]] const std::string& text() const { return text_; }

  // Equal versions may differ in their build part or short form.
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return std::is_eq(a <=> b); }

 private:
  std::string text_;
  bool valid_ = false;
  std::string numbers_[3] = {"0", "0", "0"};  // digits, no leading zero
  std::vector<std::string> prerelease_;
};

}  // namespace korvex::release
