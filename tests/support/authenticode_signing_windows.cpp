#include "support/authenticode_signing_windows.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/file_io.h"
#include "base/strings.h"
#include "base/utf8_path.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"
#include "support/wait_for.h"

namespace korvex::testing {
namespace {

namespace fs = std::filesystem;

// The host's osslsigncode, found at configure time; empty without the test publisher.
constexpr char kSignerProgram[] = KORVEX_OSSLSIGNCODE;
constexpr auto kWaitLimit = std::chrono::seconds(60);
constexpr auto kRestartAfter = std::chrono::seconds(10);  // signing takes about a second

// A file of the test publisher's directory, as the host names it.
std::string HostTrustFile(const char* name) {
  std::string path = KORVEX_TEST_BINARY_DIR "/test-trust/";
  return path += name;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The host's name for a file of this process that need not exist yet.
Result<std::string> HostPathOf(const std::string& path) {
  const fs::path local = PathFromUtf8(path);
  auto dir = host::HostPath(Utf8FromPath(local.parent_path()));
  if (!dir) return Fail(dir.error());
  return *dir + "/" + Utf8FromPath(local.filename());
}

}  // namespace

bool CanSignForTest() { return host::CanRunHostPrograms() && kSignerProgram[0] != '\0'; }

Result<std::string> TestPublisherRoot() {
  const std::string path = host::LocalPath(HostTrustFile("publisher-ca.der"));
  auto der = ReadWholeFile(path);
  if (!der) return Fail("cannot read " + path);
  return *der;
}

Status SignForTest(const std::string& in, const std::string& out, TestSigner signer) {
  if (!CanSignForTest()) return Fail("cannot sign here: the host's osslsigncode under Wine and KORVEX_TEST_TRUST");
  std::string arguments;
  switch (signer) {
    case TestSigner::kPublisher:
      arguments = " -certs " + ShellQuoted(HostTrustFile("publisher-leaf.pem")) + " -key " +
                  ShellQuoted(HostTrustFile("publisher-leaf.key"));
      break;
    case TestSigner::kImpostor:
      arguments = " -certs " + ShellQuoted(HostTrustFile("publisher-impostor.pem")) + " -key " +
                  ShellQuoted(HostTrustFile("publisher-impostor.key"));
      break;
    case TestSigner::kLookalike:
    case TestSigner::kLookalikeWithoutRoot:
      arguments = " -certs " + ShellQuoted(HostTrustFile("publisher-lookalike-leaf.pem")) + " -key " +
                  ShellQuoted(HostTrustFile("publisher-lookalike-leaf.key"));
      if (signer == TestSigner::kLookalike) {
        arguments += " -ac " + ShellQuoted(HostTrustFile("publisher-lookalike-ca.pem"));
      }
      break;
  }
  auto host_in = host::HostPath(in);
  if (!host_in) return Fail(host_in.error());
  auto host_out = HostPathOf(out);
  if (!host_out) return Fail(host_out.error());
  const std::string status_file = out + ".status";
  const std::string log_file = out + ".log";
  (void)korvex::RemoveFile(out);
  (void)korvex::RemoveFile(status_file);
  // The signed file and then the exit status appear under their names only
  // once whole, so that what is polled for is never read half written.
  // Each run writes files of its own ($$, the shell's process number): a
  // second run never writes into the first one's.
  const std::string signing = ShellQuoted(*host_out + ".signing") + ".$$";
  const std::string status = ShellQuoted(*host_out + ".status");
  const std::string script =
      "PATH=/usr/bin:/bin; " + ShellQuoted(kSignerProgram) + " sign -h sha256" + arguments + " -in " +
      ShellQuoted(*host_in) + " -out " + signing + " >" + ShellQuoted(*host_out + ".log") + ".$$" +
      " 2>&1; s=$?; if [ $s -eq 0 ]; then mv -f " + signing + " " + ShellQuoted(*host_out) +
      " || s=$?; fi; mv -f " + ShellQuoted(*host_out + ".log") + ".$$ " + ShellQuoted(*host_out + ".log") +
      "; echo $s >" + status + ".$$; mv -f " + status + ".$$ " + status;
  // Wine now and then loses a host program it was asked to start, with no
  // handle to tell: one that has not answered in a while is started again
  // (a late first answer is as good, since each answer lands whole).
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  std::optional<std::string> exit_status;
  while (!exit_status) {
    if (std::chrono::steady_clock::now() > until) return Fail("osslsigncode did not finish signing " + in);
    if (auto ran = host::RunHostShell("(" + script + ") </dev/null >/dev/null 2>&1"); !ran) return Fail(ran.error());
    const auto retry_at = std::min(until, std::chrono::steady_clock::now() + kRestartAfter);
    (void)WaitFor([&] { return (exit_status = ReadWholeFile(status_file)).has_value(); },
                  std::chrono::duration_cast<std::chrono::milliseconds>(retry_at - std::chrono::steady_clock::now()));
  }
  const std::string log = ReadWholeFile(log_file).value_or("");
  (void)korvex::RemoveFile(status_file);
  (void)korvex::RemoveFile(log_file);
  if (TrimSpace(*exit_status) != "0") {
    return Fail("osslsigncode failed to sign " + in + " (status " + std::string(TrimSpace(*exit_status)) + "): " + log);
  }
  return {};
}

}  // namespace korvex::testing
