// The backend's metadata record for one component and the agent's
// configuration record, with their JSON forms.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::api {

// The agent's configuration file: {"api_url":"..."}.
struct KorvexServiceConfig {
  std::string ApiUrl;  // JSON key "api_url"

  friend bool operator==(const KorvexServiceConfig&, const KorvexServiceConfig&) = default;
};

// The backend's answer; the field names are the JSON keys.
struct ComponentMetaData {
  std::string Download_url;
  std::string Download_url_v2;  // the binary; its digest at this address + ".sha256"
  std::string Filename;         // the binary's file name in the install directory
  std::string Version;          // semantic version without a leading "v"
  std::string Config_name;      // the agent's configuration file, relative to the install directory
  KorvexServiceConfig Config;

  friend bool operator==(const ComponentMetaData&, const ComponentMetaData&) = default;
};

// Decodes the first JSON value of the bytes: keys in any letter case,
// unknown keys ignored (inside "Config" too), null or missing keys leave
// fields empty, a value of another type than string is an error. null and {}
// give an empty record.
[[nodiscard]] Result<ComponentMetaData> DecodeComponentMetaData(std::string_view bytes);

// The compact form {"api_url":"..."} with no line end; "<", ">", "&", U+2028
// and U+2029 written as \u003c, \u003e, \u0026, \u2028, \u2029.
[[nodiscard]] std::string EncodeKorvexServiceConfig(const KorvexServiceConfig& config);

}  // namespace korvex::api
