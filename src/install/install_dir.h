// The install directory: where the registry records it, and the files the
// updater writes into it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/staged_file.h"
#include "release/statement.h"

namespace korvex::install {

// The updater's own executable inside the install directory. The name is the
// Windows one on every target: the path only serves logging.
inline constexpr std::string_view kUpdaterExeName = "korvex-service-updater-windows-x64.exe";

// The updater's own files and folders in the install directory, which no
// name from outside may reach.
inline constexpr char kUpdaterConfigFileName[] = "korvex-service-updater.json";
inline constexpr char kUpdaterStateFileName[] = "korvex-service-updater.state.json";
inline constexpr char kCustomVersionsFileName[] = "version.json";
// The backup record's suffix, which its name ends in.
inline constexpr std::string_view kBackupRecordSuffix = ".bak.json";
inline constexpr char kBackupRecordFileName[] = "korvex-service.bak.json";
static_assert(std::string_view(kBackupRecordFileName).ends_with(kBackupRecordSuffix));
inline constexpr char kLogsDirName[] = "logs";
// The pass lock (updater/pass_lock).
inline constexpr char kPassLockFileName[] = "korvex-service-updater.lock";
// What the last pass did, for fleet tools (updater/status_file).
inline constexpr char kStatusFileName[] = "korvex-service-updater.status.json";

// What the updater adds to an agent's file name for a file of its own: the
// copy an update keeps of the agent's binary and configuration file, and the
// digest published beside a binary.
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kDigestSuffix = ".sha256";

// Every suffix of a file the updater writes or fetches beside a name of the
// agent's: no name from outside may end in one, so that none is ever
// another name's backup, staged write, digest or release statement. A new
// file of the updater's own under such a name adds its suffix here.
inline constexpr std::string_view kOwnSuffixes[] = {
    kStagingSuffix, kDigestSuffix, kBackupSuffix, kBackupRecordSuffix,
    release::kStatementSuffix, release::kStatementSignatureSuffix};

struct InstallLocation {
  std::string dir;       // "InstallPath" exactly as stored (trailing separator kept)
  std::string exe_path;  // dir joined with kUpdaterExeName, cleaned
};

// Reads "InstallPath" under the product's key in the 32-bit view. It must
// be an absolute path (an empty or relative one is an error); the directory
// is not checked for existence.
[[nodiscard]] Result<InstallLocation> GetInstallPath();

// Writes the whole content to the name inside `dir`, replacing an existing
// file; no directory is made. The content goes to "NAME.partial" first and
// takes the name only when whole and on the disk, so a crash never leaves a
// part of it under the name.
[[nodiscard]] Status WriteInstallFile(std::string_view dir, std::string_view name, std::string_view content);

// WriteInstallFile with the content of the file at `from` (a full path),
// copied in pieces: a copy of the agent's binary costs no more memory than a
// piece.
[[nodiscard]] Status CopyIntoInstallDir(std::string_view dir, const std::string& from, std::string_view name);

// Whether the file at the path (the agent's binary) can be renamed now, asked
// before the agent is stopped: an update that stops it and then cannot move
// the binary aside is an outage. On Windows a process that holds the file
// open without delete sharing (any user who may read it could) blocks the
// rename: the file is opened for deletion with every sharing mode and closed
// at once, and a sharing violation or a refusal is an error in
// ErrorCategory::kTransient, "PATH is open in another process without delete
// sharing; the update waits for the next try". POSIX renames never wait for
// readers: only a file that cannot be looked at fails. A missing file passes
// (there is nothing to replace); links are judged as themselves.
[[nodiscard]] Status CheckReplaceable(const std::string& path);

// Names from the backend and from "version.json" are joined to the install
// directory and then written and run: they must stay inside it. Fails for an
// absolute, drive-qualified or UNC name, one with ":" (a drive or an
// alternate data stream) and one whose ".." climbs out; `field` names the
// name in the error. Both separators count on every target. Empty is allowed.
[[nodiscard]] Status CheckInsideInstallDir(std::string_view field, std::string_view name);

// A name from outside that becomes a file's name in the install directory
// must mean one file, the same whichever way Windows reads it: only ASCII
// letters, digits, blanks, ".", "_" and "-" (no "~", which 8.3 aliases hold,
// no separator, no ":"), and neither beginning nor ending with a blank or a
// dot. Empty is allowed here; `field` names the name in the error.
[[nodiscard]] Status CheckPlainName(std::string_view field, std::string_view name);

// A name from outside for a file of the agent's (its binary, its
// configuration file): CheckInsideInstallDir, and besides it must not be
// empty, nor (without regard to letter case) the updater's own files above,
// its running executable, inside the logs folder or the staging folder
// (install/staging_dir), nor end in one of kOwnSuffixes; no part of it may be a
// device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with any
// extension, and read as Windows does: trailing blanks and dots of the name
// and of its stem ignored, so "NUL .json" is NUL) or end in a dot or a space,
// which Windows drops or diverts;
// and it must pass CheckPlainName.
[[nodiscard]] Status CheckAgentFileName(std::string_view field, std::string_view name);

// CheckAgentFileName of the binary's name ("Filename") and of its
// configuration file's ("Config_name"), which must not name the same file
// (letter case ignored). An empty Config_name passes: it only costs the
// configuration file's write.
[[nodiscard]] Status CheckAgentFileNames(std::string_view filename, std::string_view config_name);

}  // namespace korvex::install
