#include "support/fake_agent.h"

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/path.h"
#include "base/process.h"
#include "base/utf8_path.h"
#include "fake_agent/state_file.h"
#include "support/binary_path.h"
#include "support/digest.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace fs = std::filesystem;

FakeAgent::FakeAgent(std::string_view dir, std::string_view file_name)
    : dir_(dir), path_(JoinPath({dir, file_name})) {
  const std::string source = BinaryPath("fake_agent");
  std::error_code ec;
  // Replaces a file already there, but does not create the directory, which must exist.
  fs::copy_file(PathFromUtf8(source), PathFromUtf8(path_), fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "cannot copy " << source << " to " << path_ << ": " << ec.message();
}

FakeAgent FakeAgent::InstalledAt(std::string_view dir, std::string_view file_name) {
  // The Observe tag picks the constructor that only stores the paths, so the installed file is not
  // overwritten.
  return FakeAgent(dir, file_name, Observe{});
}

std::string FakeAgent::BinaryWith(const std::vector<std::pair<std::string, std::string>>& settings) {
  const std::string source = BinaryPath("fake_agent");
  std::string bytes = ReadWholeFile(source).value_or("");
  if (bytes.empty()) ADD_FAILURE() << "cannot read " << source;
  bytes += fake_agent::kBakedMarker;
  // Only values are escaped. The lines keep the order of the settings, which OfferAgent relies on
  // when "version" comes twice.
  for (const auto& [key, value] : settings) bytes += key + "=" + fake_agent::Escape(value) + "\n";
  return bytes;
}

void FakeAgent::SetState(std::string_view key, std::string_view value) {
  // Loads the whole state first, so that saving keeps the other keys.
  fake_agent::State state = fake_agent::LoadState(dir_);
  state[std::string(key)] = std::string(value);
  if (!fake_agent::SaveState(dir_, state)) ADD_FAILURE() << "cannot write the fake agent's state in " << dir_;
}

std::string FakeAgent::State(std::string_view key) const {
  const fake_agent::State state = fake_agent::LoadState(dir_);
  const auto it = state.find(key);
  return it == state.end() ? std::string() : it->second;
}

std::vector<std::string> FakeAgent::Journal() const {
  std::vector<std::string> lines;
  const std::string text = fake_agent::ReadFileIn(dir_, fake_agent::kJournalFileName).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts: "a\nb" gives two lines, and so does "a\nb\n".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void FakeAgent::ClearJournal() {
  std::error_code ec;
  // Removing a file that does not exist is no error, so an empty journal can be cleared too.
  fs::remove(fake_agent::FileIn(dir_, fake_agent::kJournalFileName), ec);
  if (ec) ADD_FAILURE() << "cannot clear the fake agent's journal in " << dir_ << ": " << ec.message();
}

FakeAgent::Outcome FakeAgent::Run(std::vector<std::string> args, std::string working_dir) const {
  Command command(CommandSetup{
      .program = path_,
      .args = std::move(args),
      .working_dir = std::move(working_dir),
      .collect_stdout = true,
  });
  Outcome outcome{RunCommand(command), {}};
  outcome.output = command.output();
  return outcome;
}

bool RecordAsInstalled(std::string_view dir, std::string_view file_name) {
  const auto binary = ReadWholeFile(JoinPath({dir, file_name}));
  if (!binary) return false;
  const std::string path = JoinPath({dir, "korvex-service-updater.state.json"});
  nlohmann::json state = nlohmann::json::object();
  if (const auto bytes = ReadWholeFile(path)) {
    state = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!state.is_object()) state = nlohmann::json::object();
  }
  state["installed_agent"] = {{"file", std::string(file_name)}, {"sha256", Sha256Hex(*binary)}};
  return WriteWholeFile(path, state.dump());
}

std::string InstallRecordedAgent(FakeAgent& agent, std::string_view version) {
  const std::string binary = FakeAgent::BinaryWith({{"version", std::string(version)}});
  EXPECT_TRUE(WriteWholeFile(agent.path(), binary));
  agent.SetState("installed", "1");
  agent.SetState("running", "1");
  EXPECT_TRUE(RecordAsInstalled(agent.dir(), SplitPath(agent.path()).second));
  return binary;
}

}  // namespace korvex::testing
