#include "support/nginx.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/utf8_path.h"
#include "support/test_socket.h"
#include "support/tinyproxy.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

constexpr char kProgram[] = "/usr/sbin/nginx";
constexpr auto kWaitLimit = std::chrono::seconds(10);

std::string SingleQuoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

bool Nginx::Available() { return host::CanRunHostPrograms(); }

Result<std::unique_ptr<Nginx>> Nginx::Start(std::string_view server_directives) {
  if (!std::filesystem::exists(PathFromUtf8(host::LocalPath(kProgram)))) {
    return Fail(std::string(kProgram) + " is missing (scripts/install-deps.sh installs nginx-light)");
  }
  std::unique_ptr<Nginx> server(new Nginx());
  auto port = UnusedLoopbackPort();
  if (!port) return Fail(port.error());
  server->port_ = *port;
  auto dir = host::HostPath(server->dir_.path());
  if (!dir) return Fail(dir.error());
  // One process (no master, no workers under another user), in the
  // foreground of the watching shell, everything it writes in its folder.
  std::string config = "daemon off;\nmaster_process off;\npid " + *dir + "/nginx.pid;\nerror_log " + *dir +
                       "/error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log " + *dir +
                       "/access.log;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config += "  " + std::string(temp) + "_temp_path " + *dir + "/" + temp + ";\n";
  }
  config += "  server {\n    listen 127.0.0.1:" + std::to_string(*port) + ";\n    " + std::string(server_directives) +
            "\n  }\n}\n";
  if (!WriteWholeFile(server->dir_.Join("nginx.conf"), config) || !WriteWholeFile(server->dir_.Join("lease"), "")) {
    return Fail("could not write nginx's files in " + server->dir_.path());
  }
  const std::string lease = *dir + "/lease";
  // A configuration it refuses ends it at once, with its reason in the log.
  const std::string watch = "PATH=/usr/sbin:/usr/bin:/bin; " + std::string(kProgram) + " -p " + SingleQuoted(*dir) +
                            " -c " + SingleQuoted(*dir + "/nginx.conf") + " -e " +
                            SingleQuoted(*dir + "/error.log") + " & pid=$!; i=0; while [ -e " + SingleQuoted(lease) +
                            " ] && [ $i -lt 6000 ] && kill -0 $pid 2>/dev/null; do sleep 0.1; i=$((i+1)); done;"
                            " kill $pid 2>/dev/null; wait $pid; echo $? >" + SingleQuoted(*dir + "/ended");
  if (auto ran = host::RunHostShell("(" + watch + ") </dev/null >" + SingleQuoted(*dir + "/shell.log") + " 2>&1 &");
      !ran) {
    return Fail(ran.error());
  }
  const auto ended = PathFromUtf8(server->dir_.Join("ended"));
  bool listening = false;
  // An nginx that ended already will not listen later.
  (void)WaitFor([&] { return (listening = ConnectToLoopback(*port).has_value()) || std::filesystem::exists(ended); },
                kWaitLimit);
  if (!listening) {
    return Fail("nginx did not listen on port " + std::to_string(*port) + "; its log:\n" + server->ErrorLog() +
                "\nthe shell's output:\n" + ReadWholeFile(server->dir_.Join("shell.log")).value_or("(none)"));
  }
  return server;
}

Nginx::~Nginx() {
  std::error_code ec;
  std::filesystem::remove(PathFromUtf8(dir_.Join("lease")), ec);
  (void)WaitFor([&] { return !ConnectToLoopback(port_).has_value(); }, kWaitLimit);
}

std::string Nginx::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string Nginx::ErrorLog() const { return ReadWholeFile(dir_.Join("error.log")).value_or(""); }
std::string Nginx::AccessLog() const { return ReadWholeFile(dir_.Join("access.log")).value_or(""); }

}  // namespace korvex::testing
