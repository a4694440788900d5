// Publishing an agent release as a tree of plain files that any static web
// server serves as the whole backend, at the base address given (the
// layout: release_tool/tree.h).
//
// The release's files are written first and the metadata last, each under
// a staging name and then renamed, so that a server never names a file that
// is not whole yet. Older versions stay: a host in the middle of an update
// still finds what the metadata named when its pass began.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "release/statement.h"
#include "release_tool/tree.h"

namespace korvex::release_tool {

struct PublishRequest {
  std::string binary_path;  // the agent binary; its file name is the published name
  std::string version;      // a semantic version without a leading "v"
  std::string key_path;     // the publisher's private key (PEM)
  std::string base_url;     // http(s) address the tree is served at
  std::string tree_dir;     // the tree's root; made when missing
  // Optional: the agent's configuration (a JSON object). The statement then
  // names it: config_name and the SHA-256 of the bytes the hosts write
  // (backend::EncodeAgentConfig of its "api_url", as the updater reads it
  // from the metadata written here).
  std::string config_path;
  std::string config_name;  // its file name on the hosts; required with config_path
  // Optional: the statement's "expires", after which hosts take nothing
  // from it until it is refreshed (refresh.h).
  std::optional<std::chrono::sys_seconds> expires;
  // Optional: the statement's "rollout", the stage over which hosts take
  // the release (release/statement.h); none: all at once.
  std::optional<release::Rollout> rollout;
};

struct Published {
  std::string download_url;   // Download_url_v2
  std::string metadata_path;  // the metadata document's file
  std::string sha256;         // the binary's digest, lower-case hexadecimal
};

// Checks the request, then writes the release, the copy of the metadata
// kept beside it and the metadata as above.
// Publishing a version again with the same binary renews its files and
// points the metadata at it (a way back to an older version); with another
// binary it is refused, as hosts may be fetching the first. Errors are one
// line each, naming what is wrong.
[[nodiscard]] Result<Published> Publish(const PublishRequest& request);

}  // namespace korvex::release_tool
