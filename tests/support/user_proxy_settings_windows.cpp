#include "support/user_proxy_settings.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "base/handles_windows.h"

namespace korvex::testing {
namespace {

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

void AppendDword(std::vector<BYTE>& data, DWORD value) {
  for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<BYTE>(value >> shift));
}

}  // namespace

struct UserProxySettings::Impl {
  UniqueHkey key;
  std::optional<std::vector<BYTE>> previous;
};

UserProxySettings::UserProxySettings() : impl_(std::make_unique<Impl>()) {
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                      impl_->key.put(), nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(impl_->key.get(), kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(impl_->key.get(), kValue, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      impl_->previous = std::move(data);
    }
  }
}

UserProxySettings::~UserProxySettings() {
  if (!impl_->key) return;
  if (impl_->previous) {
    RegSetValueExW(impl_->key.get(), kValue, 0, REG_BINARY, impl_->previous->data(),
                   static_cast<DWORD>(impl_->previous->size()));
  } else {
    RegDeleteValueW(impl_->key.get(), kValue);
  }
}

bool UserProxySettings::Supported() { return true; }

::testing::AssertionResult UserProxySettings::Seed(std::uint32_t flags, std::string_view proxy,
                                                   std::string_view bypass, std::string_view script) {
  if (!impl_->key) return ::testing::AssertionFailure() << "cannot open the Connections key";
  // Record size, version counter, flags; then each text after its length.
  std::vector<BYTE> data;
  for (DWORD head : {DWORD{0x46}, DWORD{1}, DWORD{flags}}) AppendDword(data, head);
  for (std::string_view text : {proxy, bypass, script}) {
    AppendDword(data, static_cast<DWORD>(text.size()));
    data.insert(data.end(), text.begin(), text.end());
  }
  const LSTATUS rc =
      RegSetValueExW(impl_->key.get(), kValue, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS) return ::testing::AssertionFailure() << "cannot seed: " << rc;
  return ::testing::AssertionSuccess();
}

}  // namespace korvex::testing
