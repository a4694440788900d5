/*
 * Runs the updater, or another program, to its end and gathers exit status, output and errors in
 * an UpdaterRun. Command collects standard output itself, while standard error goes to a file in a
 * scratch directory and is read back before that directory is removed.
 */
#include "support/updater_run.h"

#include "base/file_io.h"
#include "base/path.h"
#include "base/process.h"
#include "support/binary_path.h"
#include "support/temp_dir.h"

namespace korvex::testing {

UpdaterRun RunUpdater(const std::vector<std::string>& args) {
  return RunUpdaterFrom(BinaryPath(KORVEX_UPDATER_TARGET), args);
}

bool CopyUpdaterTo(const std::string& path) {
  const auto bytes = ReadWholeFile(BinaryPath(KORVEX_UPDATER_TARGET));
  // Stops at the first step that fails, so nothing is written when the source cannot be read.
  return bytes && WriteWholeFile(path, *bytes) && MakeExecutable(path).has_value();
}

UpdaterRun RunUpdaterFrom(const std::string& program, const std::vector<std::string>& args) {
  TempDir scratch;
  const std::string err_path = scratch.Join("stderr.txt");
  Command command(CommandSetup{
      .program = program,
      .args = args,
      .collect_stdout = true,
      .stderr_path = err_path,
  });
  UpdaterRun run;
  const auto status = RunCommand(command);
  if (!status) {
    // The status stays -1 here, and both outputs stay empty.
    run.failure = status.error().message();
    return run;
  }
  run.status = *status;
  run.out = command.output();
  run.err = ReadWholeFile(err_path).value_or("");
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb" gives "a", "" and "b". "a\n" gives just "a", because start is then 2, the text's
  // size; an empty text gives no lines.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace korvex::testing
