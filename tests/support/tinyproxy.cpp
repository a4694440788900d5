#include "support/tinyproxy.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/utf8_path.h"
#include "support/test_socket.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

constexpr char kProgram[] = "/usr/bin/tinyproxy";
constexpr auto kWaitLimit = std::chrono::seconds(10);

// The shell takes the result literally, spaces and dollar signs included, as long as the text
// holds no single quote itself.
std::string SingleQuoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

bool Tinyproxy::Available() { return host::CanRunHostPrograms(); }

Result<std::unique_ptr<Tinyproxy>> Tinyproxy::Start(const std::string& user, const std::string& password) {
  if (!std::filesystem::exists(PathFromUtf8(host::LocalPath(kProgram)))) {
    return Fail(std::string(kProgram) + " is missing (scripts/install-deps.sh installs it)");
  }
  std::unique_ptr<Tinyproxy> proxy(new Tinyproxy());
  auto port = UnusedLoopbackPort();
  if (!port) return Fail(port.error());
  proxy->port_ = *port;
  auto dir = host::HostPath(proxy->dir_.path());
  if (!dir) return Fail(dir.error());
  const std::string config = *dir + "/tinyproxy.conf";
  const std::string lease = *dir + "/lease";
  // Via is on by default; "DisableViaHeader No" would turn it off in 1.11.
  const std::string text = "Port " + std::to_string(*port) +
                           "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" + *dir +
                           "/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\nTimeout 30\n" +
                           (user.empty() ? std::string() : "BasicAuth " + user + " " + password + "\n");
  if (!WriteWholeFile(proxy->dir_.Join("tinyproxy.conf"), text) || !WriteWholeFile(proxy->dir_.Join("lease"), "")) {
    return Fail("could not write the proxy's files in " + proxy->dir_.path());
  }
  // Runs in the background of a shell that returns at once; ends when the
  // lease goes away, or after ten minutes at the latest.
  // PATH first: under Wine the shell inherits Windows' PATH.
  const std::string watch = "PATH=/usr/bin:/bin; " + std::string(kProgram) + " -d -c " + SingleQuoted(config) +
                            " & pid=$!; i=0; while [ -e " + SingleQuoted(lease) +
                            " ] && [ $i -lt 6000 ] && kill -0 $pid; do sleep 0.1; i=$((i+1)); done; kill $pid; wait $pid";
  if (auto ran = host::RunHostShell("(" + watch + ") </dev/null >" + SingleQuoted(*dir + "/shell.log") + " 2>&1 &"); !ran) return Fail(ran.error());
  if (!WaitFor([&] { return ConnectToLoopback(*port).has_value(); }, kWaitLimit)) {
    return Fail("tinyproxy did not listen on port " + std::to_string(*port) + "; its log:\n" + proxy->Log() +
                "\nthe shell's output:\n" + ReadWholeFile(proxy->dir_.Join("shell.log")).value_or("(none)"));
  }
  return proxy;
}

Tinyproxy::~Tinyproxy() {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(dir_.Join("lease")), ec);
  (void)WaitFor([&] { return !ConnectToLoopback(port_).has_value(); }, kWaitLimit);
}

std::string Tinyproxy::Log() const { return ReadWholeFile(dir_.Join("tinyproxy.log")).value_or(""); }

}  // namespace korvex::testing
