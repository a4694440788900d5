#include "base/staged_file.h"

#include <utility>

#include "base/path.h"

namespace korvex {

Result<StagedFile> StagedFile::Create(std::string target, std::string_view staging_dir) {
  std::string staging = staging_dir.empty() ? target : JoinPath({staging_dir, SplitPath(target).second});
  staging += kStagingSuffix;
  auto file = File::Open(staging, File::Mode::kCreate);
  if (!file) return Fail(file.error());
  return StagedFile(std::move(target), std::move(staging), std::move(*file));
}

StagedFile StagedFile::Adopt(std::string target, std::string finished) {
  return StagedFile(std::move(target), std::move(finished), std::nullopt);
}

StagedFile::StagedFile(std::string target, std::string staging, std::optional<File> file)
    : target_(std::move(target)), staging_(std::move(staging)), file_(std::move(file)), owned_(true) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), staging_(std::move(other.staging_)), file_(std::move(other.file_)),
      written_(other.written_), handed_to_disk_(other.handed_to_disk_), owned_(std::exchange(other.owned_, false)) {
  // Moving out of an optional leaves it engaged, so without the reset the source would still look
  // open for writing.
  other.file_.reset();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // This object's own uncommitted staging file goes first, while staging_ still names it.
    Discard();
    target_ = std::move(other.target_);
    staging_ = std::move(other.staging_);
    file_ = std::move(other.file_);
    other.file_.reset();
    written_ = other.written_;
    handed_to_disk_ = other.handed_to_disk_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() {
  file_.reset();  // closed first: Windows cannot delete an open file
  if (owned_) Ignore(RemoveFile(staging_), "a part left behind is written over by the next try");
  owned_ = false;
}

Status StagedFile::Write(std::string_view bytes) {
  if (!file_) return Fail(staging_ + " is already finished");
  if (auto written = file_->Write(bytes); !written) return written;
  written_ += bytes.size();
  // The disk works while the rest arrives: Finish's sync waits for the last
  // piece only, not for the whole file.
  if (written_ - handed_to_disk_ >= kWritebackStep) {
    // With writes of 5 MiB, the second brings the backlog to 10 MiB and hands over the range from
    // offset 0; the next range starts at 10 MiB.
    file_->StartWriteback(handed_to_disk_, written_ - handed_to_disk_);
    handed_to_disk_ = written_;
  }
  return {};
}

Status StagedFile::Finish() {
  // Nothing is left to do on a closed file, which lets Commit follow an explicit Finish.
  if (!file_) return {};
  auto synced = file_->Sync();
  file_.reset();
  return synced;
}

Status StagedFile::Commit() {
  if (auto finished = Finish(); !finished) return finished;
  if (auto moved = RenameReplacing(staging_, target_); !moved) return moved;
  // The staging name is gone after the rename. If the rename failed, owned_ stays true and the
  // destructor removes the file.
  owned_ = false;
  return {};
}

Status StagedFile::KeepAt(const std::string& path) {
  if (auto finished = Finish(); !finished) return finished;
  if (path != staging_) {
    if (auto moved = RenameReplacing(staging_, path); !moved) return moved;
  }
  owned_ = false;
  return {};
}

}  // namespace korvex
