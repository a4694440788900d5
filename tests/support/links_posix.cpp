#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/links.h"

namespace korvex::testing {

constexpr uid_t kOtherUser = 65534;

std::string WhyNoLinks(LinkOwner owner) {
  if (owner == LinkOwner::kOtherUser && ::geteuid() != 0) return "only root gives a link away";
  return {};
}

ScopedLink::ScopedLink(const std::string& target, std::string link, LinkOwner owner) : link_(std::move(link)) {
  if (::symlink(target.c_str(), link_.c_str()) != 0) {
    failure_ = "symlink " + link_ + ": " + std::strerror(errno);
    return;
  }
  if (owner == LinkOwner::kOtherUser && ::lchown(link_.c_str(), kOtherUser, static_cast<gid_t>(-1)) != 0) {
    failure_ = "lchown " + link_ + ": " + std::strerror(errno);
  }
}

ScopedLink::~ScopedLink() { (void)::unlink(link_.c_str()); }

::testing::AssertionResult ScopedLink::Made() const {
  if (failure_.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << failure_;
}

bool LinksShowTheirOwner() { return true; }

std::string RefusalOfOthersLink(const std::string& link) {
  return link + " is a link owned by user " + std::to_string(kOtherUser);
}

}  // namespace korvex::testing
