// Sets or removes environment variables for one scope and restores their
// former values afterwards:
//   ScopedEnv env({{"HTTP_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", std::nullopt}});
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.h"

namespace korvex::testing {

class ScopedEnv {
 public:
  using Setting = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv(std::initializer_list<Setting> settings) : ScopedEnv(std::vector<Setting>(settings)) {}
  explicit ScopedEnv(std::vector<Setting> settings) {
    for (auto& [name, value] : settings) {
      saved_.emplace_back(name, GetEnv(name));
      SetEnv(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) SetEnv(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Every proxy variable of either letter case removed: requests go direct.
  [[nodiscard]] static std::vector<Setting> NoProxy() {
    std::vector<Setting> settings;
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy",
                             "ALL_PROXY", "all_proxy"}) {
      settings.emplace_back(name, std::nullopt);
    }
    return settings;
  }

 private:
  std::vector<Setting> saved_;
};

}  // namespace korvex::testing
