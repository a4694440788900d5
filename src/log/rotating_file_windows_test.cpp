#include <windows.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/handles_windows.h"
#include "base/utf8_path.h"
#include "log/rotating_file.h"
#include "support/temp_dir.h"

namespace korvex::log {
namespace {

// A pipe opens like a file, then fails to read once its server end is
// closed: the failure comes after the target was created, and the partial
// target must go. (A byte-range lock would do on Windows, but Wine does not
// enforce locks on reads.)
TEST(GzipFileWindowsTest, ReadFailureRemovesPartialTarget) {
  testing::TempDir temp;
  const std::string target = temp.Join("broken.txt.gz");
  const std::wstring pipe_name = L"\\\\.\\pipe\\korvex-gzip-test-" + std::to_wstring(GetCurrentProcessId());
  UniqueHandleW server(CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                        4096, 4096, 0, nullptr));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  std::thread closer([&server] {
    // Returns once GzipFile has opened the client end.
    if (!ConnectNamedPipe(server.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    DWORD written = 0;
    WriteFile(server.get(), "some bytes", 10, &written, nullptr);
    server.reset();
  });

  const Status done = GzipFile("\\\\.\\pipe\\korvex-gzip-test-" + std::to_string(GetCurrentProcessId()), target);
  closer.join();
  ASSERT_FALSE(done);
  EXPECT_FALSE(std::filesystem::exists(PathFromUtf8(target)));
  EXPECT_TRUE(std::filesystem::is_empty(PathFromUtf8(temp.path()))) << "a partial file was left behind";
}

}  // namespace
}  // namespace korvex::log
