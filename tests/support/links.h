// Symbolic links on the way to an install directory, made as a user who
// wants the service to run their program would make them.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace korvex::testing {

enum class LinkOwner {
  kSystem,     // the tests' own account: root, or the account Wine runs as
  kOtherUser,  // uid 65534 (POSIX)
};

// Why such links cannot be made here; empty when they can. POSIX gives a
// link away only as root. Under Wine a link in its drives is a host
// symbolic link, made by the host's ln (Wine's CreateSymbolicLinkW makes
// nothing), and owned by the tests' own account whatever is asked: Wine
// cannot show a link's owner anyway. Windows itself is not asked.
[[nodiscard]] std::string WhyNoLinks(LinkOwner owner);

// A symbolic link at `link` leading to `target`, removed (the link alone,
// never what it leads to) when dropped: declared after the test's TempDir,
// it is gone before the directory is, for a removal of the whole tree would
// follow it under Wine.
class ScopedLink {
 public:
  ScopedLink(const std::string& target, std::string link, LinkOwner owner);
  ~ScopedLink();
  ScopedLink(const ScopedLink&) = delete;
  ScopedLink& operator=(const ScopedLink&) = delete;

  // Whether it was made, and if not why.
  [[nodiscard]] ::testing::AssertionResult Made() const;

 private:
  std::string link_;
  std::string failure_;  // empty: made
};

// Whether the install guard can see who owns a link here, and so passes
// one the system's accounts own: not under Wine, which refuses every link
// in its own drive.
[[nodiscard]] bool LinksShowTheirOwner();

// What the install guard says of a link another user owns: natively its
// owner; under Wine, which opens through every link, that it cannot be read.
[[nodiscard]] std::string RefusalOfOthersLink(const std::string& link);

}  // namespace korvex::testing
