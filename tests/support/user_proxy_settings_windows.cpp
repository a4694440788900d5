/*
 * Saves a registry value on construction, overwrites it on each Seed and restores it on
 * destruction. Both public classes only choose the root, value name and leading DWORDs;
 * SeededValue does the registry work and builds the bytes. Objects on the same value must be
 * destroyed in reverse order of creation, or an earlier seed is put back last.
 */
#include "support/user_proxy_settings.h"

#include <windows.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "base/handles_windows.h"

namespace korvex::testing {
namespace {

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One binary value of the Connections key, put back (or deleted) at the end.
class SeededValue {
 public:
  // Creates the key if absent and leaves it there afterwards. A failure, such as no write access
  // under HKLM, leaves key_ empty, which Seed reports and the destructor skips.
  SeededValue(HKEY root, const wchar_t* name) : name_(name) {
    if (RegCreateKeyExW(root, kConnections, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key_.put(),
                        nullptr) != ERROR_SUCCESS) {
      return;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first call gets only the size, the second fills a buffer of that size.
    if (RegQueryValueExW(key_.get(), name_, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> data(size);
      if (RegQueryValueExW(key_.get(), name_, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
        previous_ = std::move(data);
      }
    }
  }
  ~SeededValue() {
    if (!key_) return;
    // A zero-length old value is held as an empty vector, not nullopt, so it is written back and
    // not deleted.
    if (previous_) {
      RegSetValueExW(key_.get(), name_, 0, REG_BINARY, previous_->data(), static_cast<DWORD>(previous_->size()));
    } else {
      RegDeleteValueW(key_.get(), name_);
    }
  }
  SeededValue(const SeededValue&) = delete;
  SeededValue& operator=(const SeededValue&) = delete;

  // DWORDs, then each text after its length.
  ::testing::AssertionResult Seed(std::initializer_list<DWORD> head, std::initializer_list<std::string_view> texts) {
    if (!key_) return ::testing::AssertionFailure() << "cannot open the Connections key";
    std::vector<BYTE> data;
    auto dword = [&data](DWORD value) {
      // Low byte first: 0x46 becomes 46 00 00 00.
      for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<BYTE>(value >> shift));
    };
    for (DWORD value : head) dword(value);
    for (std::string_view text : texts) {
      // No terminator is written, and an empty text still takes its four length bytes. Three head
      // DWORDs with "ab" and "" give 12 + 6 + 4 = 22 bytes.
      dword(static_cast<DWORD>(text.size()));
      data.insert(data.end(), text.begin(), text.end());
    }
    const LSTATUS rc = RegSetValueExW(key_.get(), name_, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "cannot seed: " << rc;
    return ::testing::AssertionSuccess();
  }

 private:
  // Not copied, so the string must outlive the object; the literals passed below do.
  const wchar_t* name_;
  UniqueHkey key_;
  std::optional<std::vector<BYTE>> previous_;
};

}  // namespace

struct UserProxySettings::Impl {
  SeededValue value{HKEY_CURRENT_USER, L"DefaultConnectionSettings"};
};

UserProxySettings::UserProxySettings() : impl_(std::make_unique<Impl>()) {}
UserProxySettings::~UserProxySettings() = default;

bool UserProxySettings::Supported() { return true; }

::testing::AssertionResult UserProxySettings::Seed(std::uint32_t flags, std::string_view proxy,
                                                   std::string_view bypass, std::string_view script) {
  // Record size, version counter, flags; then the texts.
  return impl_->value.Seed({0x46, 1, flags}, {proxy, bypass, script});
}

// Machine-wide, unlike the per-user value above.
struct WinHttpDefaultProxy::Impl {
  SeededValue value{HKEY_LOCAL_MACHINE, L"WinHttpSettings"};
};

WinHttpDefaultProxy::WinHttpDefaultProxy() : impl_(std::make_unique<Impl>()) {}
WinHttpDefaultProxy::~WinHttpDefaultProxy() = default;

::testing::AssertionResult WinHttpDefaultProxy::Seed(std::string_view proxy, std::string_view bypass) {
  return impl_->value.Seed({0x18, 0, UserProxySettings::kNamedProxy}, {proxy, bypass});
}

}  // namespace korvex::testing
