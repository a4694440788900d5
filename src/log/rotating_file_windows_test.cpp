#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/handles_windows.h"
#include "base/path.h"
#include "base/process.h"
#include "base/unicode_windows.h"
#include "base/utf8_path.h"
#include "log/diagnostics.h"
#include "log/rotating_file.h"
#include "support/binary_path.h"
#include "support/gzip.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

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

// A reader that shares no deletion (here, or in another process) keeps the
// full log from being moved aside: the entries go on into it, the failure
// is said once, and the first write after the reader let go moves it aside
// with every entry in it.
TEST(RotatingFileWindowsTest, ALogHeldWithoutDeleteSharingIsWrittenOnAndMovedAsideOnceFree) {
  const struct Case {
    const char* what;
    bool other_process;
  } cases[] = {{"held in this process", false}, {"held by another process", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir temp;
    std::mutex mutex;
    std::vector<std::string> said;
    SetDiagnosticSinkForTesting([&](std::string_view line) {
      std::lock_guard lock(mutex);
      said.emplace_back(line);
    });
    RotatingFileOptions options;
    options.filename = JoinPath({temp.path(), "logs", "log.txt"});
    options.max_size = 100;
    RotatingFileWriter writer(options);
    std::string entries;
    const auto write = [&](char letter) {
      const std::string entry = std::string(9, letter) + "\n";
      entries += entry;
      return writer.Write(entry);
    };
    for (char letter = 'a'; letter < 'k'; ++letter) ASSERT_TRUE(write(letter));  // full: 100 bytes

    UniqueHandleW held;
    std::unique_ptr<Command> holder;
    if (c.other_process) {
      const std::string ready = temp.Join("ready");
      holder = std::make_unique<Command>(CommandSetup{.program = testing::BinaryPath("file_holder"),
                                                      .args = {options.filename, "rw", ready}});
      ASSERT_TRUE(holder->Start());
      ASSERT_TRUE(testing::WaitFor([&] { return std::filesystem::exists(PathFromUtf8(ready)); }));
    } else {
      held.reset(CreateFileW(Widen(options.filename).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(held.get(), INVALID_HANDLE_VALUE) << GetLastError();
    }
    for (char letter = 'k'; letter < 'p'; ++letter) ASSERT_TRUE(write(letter));
    EXPECT_EQ(testing::ReadWholeFile(options.filename), entries) << "written on past its size";
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(said.size(), 1u) << "said once, not once an entry";
      EXPECT_NE(said[0].find("cannot move the full log " + options.filename + " aside: "), std::string::npos)
          << said[0];
    }

    if (holder) {
      ASSERT_TRUE(holder->Kill());
      ASSERT_TRUE(holder->Wait());
    }
    held.reset();
    ASSERT_TRUE(writer.Write("after\n"));
    writer.WaitForTidy();
    EXPECT_EQ(testing::ReadWholeFile(options.filename), "after\n");
    std::vector<std::string> backups;
    for (const auto& entry : std::filesystem::directory_iterator(PathFromUtf8(JoinPath({temp.path(), "logs"})))) {
      if (entry.path().filename() != "log.txt") backups.push_back(Utf8FromPath(entry.path()));
    }
    ASSERT_EQ(backups.size(), 1u);
    ASSERT_TRUE(backups[0].ends_with(".txt.gz")) << backups[0];
    const std::optional<std::string> packed = testing::ReadWholeFile(backups[0]);
    ASSERT_TRUE(packed);
    EXPECT_EQ(testing::Gunzip(*packed), entries) << "every entry, once";
    SetDiagnosticSinkForTesting(nullptr);
  }
}

}  // namespace
}  // namespace korvex::log
