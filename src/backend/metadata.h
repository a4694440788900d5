// The backend's metadata record for one component and the agent's
// configuration record, with their JSON forms.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvex::backend {

// The agent's configuration file: {"api_url":"..."}.
struct AgentConfig {
  std::string api_url;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The backend's answer; each field's JSON key is its name with the first
// letter in upper case ("Download_url_v2", "Config").
struct ComponentMetadata {
  std::string download_url;
  std::string download_url_v2;  // the binary; its digest at this address + ".sha256"
  std::string filename;         // the binary's file name in the install directory
  std::string version;          // semantic version without a leading "v"
  std::string config_name;      // the agent's configuration file, relative to the install directory
  AgentConfig config;

  friend bool operator==(const ComponentMetadata&, const ComponentMetadata&) = default;
};

// Decodes the bytes as one JSON value, nothing but white space after it
// (json::DecodeWholeValue): keys in any letter case,
// unknown keys ignored (inside "Config" too), null or missing keys leave
// fields empty, a value of another type than string is an error. null and {}
// give an empty record.
[[nodiscard]] Result<ComponentMetadata> DecodeComponentMetadata(std::string_view bytes);

// The compact form {"api_url":"..."} with no line end; "<", ">", "&", U+2028
// and U+2029 written as \u003c, \u003e, \u0026, \u2028, \u2029.
[[nodiscard]] std::string EncodeAgentConfig(const AgentConfig& config);

}  // namespace korvex::backend
