#include "install/install_guard.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "base/path.h"
#include "install/install_guard_walk.h"

namespace korvex::install {

using walk::Role;

void GuardedPath::Add(GuardedPath other) {
  for (NativeFile& file : other.held_) held_.push_back(std::move(file));
}

// Goes down a path the way the system resolves it, one component at a
// time, each opened as itself (never through a link it is) inside the
// directory opened before it, judged by its own security, and kept open.
// A link is judged as a link, then the walk goes on from where it leads,
// with what was left of the path.
class PathWalk {
 public:
  // Whether the walk reached the path's end; false when a component is
  // missing (nothing below it exists either). `roles`: one for each name.
  [[nodiscard]] Result<bool> Run(const walk::Place& place, Role root_role, const std::vector<Role>& roles) {
    std::deque<Step> pending;
    for (std::size_t i = 0; i < place.names.size(); ++i) pending.push_back({place.names[i], roles[i]});
    auto entered = Enter(place.root, root_role);
    if (!entered || !*entered) return entered;
    while (!pending.empty()) {
      const Step step = pending.front();
      pending.pop_front();
      if (step.name == "." || step.name == "..") {
        // Only a link's own text holds these: the directory they reach was
        // judged on the way, perhaps by a rule less strict than this step's.
        if (step.name == ".." && at_.size() > 1) at_.pop_back();
        if (step.role != Role::kAncestor) {
          if (auto judged = walk::Judge(at_.back().path, at_.back().handle, step.role); !judged) return Fail(judged.error());
        }
        continue;
      }
      const std::string path = walk::Below(at_.back().path, step.name);
      auto entry = walk::Open(path, at_.back().handle, step.name, step.role);
      if (!entry) return Fail(entry.error());
      if (entry->missing) return false;
      if (!entry->link) {
        if (auto judged = walk::Judge(path, entry->handle.get(), step.role); !judged) return Fail(judged.error());
        at_.push_back({path, entry->handle.get()});
        Keep(std::move(entry->handle));
        continue;
      }
      // The system gives up after a few dozen links on one way; so does the
      // guard, rather than walk a loop.
      if (++links_ > kMaxLinks) return Fail(path + " is reached through too many links");
      if (auto judged = walk::JudgeLink(path, entry->handle.get()); !judged) return Fail(judged.error());
      auto target = walk::Target(path, entry->handle.get());
      Keep(std::move(entry->handle));
      if (!target) return Fail(target.error());
      if (!*target) return false;
      // Where it leads takes the link's place: its last name the link's
      // role, the directories above it the ancestors'.
      const std::vector<std::string>& names = (*target)->names;
      for (std::size_t i = names.size(); i-- > 0;) {
        pending.push_front({names[i], i + 1 == names.size() ? step.role : Role::kAncestor});
      }
      if (!(*target)->root.empty()) {
        at_.clear();
        auto restarted = Enter((*target)->root, names.empty() ? step.role : Role::kAncestor);
        if (!restarted || !*restarted) return restarted;
      }
    }
    return true;
  }

  [[nodiscard]] GuardedPath Take() { return std::move(held_); }

 private:
  static constexpr int kMaxLinks = 32;

  struct Step {
    std::string name;
    Role role;
  };
  struct At {
    std::string path;
    std::intptr_t handle;  // owned by held_
  };

  [[nodiscard]] Result<bool> Enter(const std::string& root, Role role) {
    auto entry = walk::Open(root, NativeFileTraits::Invalid(), {}, role);
    if (!entry) return Fail(entry.error());
    if (entry->missing) return false;
    if (auto judged = walk::Judge(root, entry->handle.get(), role); !judged) return Fail(judged.error());
    at_ = {{root, entry->handle.get()}};
    Keep(std::move(entry->handle));
    return true;
  }

  void Keep(NativeFile file) { held_.held_.push_back(std::move(file)); }

  std::vector<At> at_;  // the directories the walk stands in, the root first
  int links_ = 0;
  GuardedPath held_;
};

namespace {

// The roles along a path whose last `guarded` names are the install
// directory's own (`last` for the very last).
std::vector<Role> RolesOf(const walk::Place& place, std::size_t guarded, Role last) {
  std::vector<Role> roles(place.names.size(), Role::kAncestor);
  for (std::size_t i = roles.size() - std::min(guarded, roles.size()); i < roles.size(); ++i) roles[i] = Role::kDirectory;
  if (!roles.empty()) roles.back() = last;
  return roles;
}

Role RootRole(const walk::Place& place, Role last) { return place.names.empty() ? last : Role::kAncestor; }

bool Inside(const walk::Place& dir, const walk::Place& file) {
  if (dir.root != file.root || file.names.size() <= dir.names.size()) return false;
  for (std::size_t i = 0; i < dir.names.size(); ++i) {
    if (dir.names[i] != file.names[i]) return false;
  }
  return true;
}

}  // namespace

Result<GuardedPath> HoldGuarded(const std::string& dir, const std::string& program) {
  // Both as cleaned paths: a trailing separator of the stored InstallPath
  // must not make the directory look like something between it and the
  // program.
  auto home = walk::Locate(JoinPath({dir}));
  if (!home) return Fail(home.error());
  auto file = walk::Locate(JoinPath({program}));
  if (!file) return Fail(file.error());
  PathWalk walk;
  if (Inside(*home, *file)) {
    const std::size_t guarded = file->names.size() - home->names.size() + 1;
    auto walked = walk.Run(*file, RootRole(*home, Role::kDirectory), RolesOf(*file, guarded, Role::kProgram));
    if (!walked) return Fail(walked.error());
    return walk.Take();
  }
  // A program elsewhere: each on its own way.
  auto walked = walk.Run(*home, RootRole(*home, Role::kDirectory), RolesOf(*home, 1, Role::kDirectory));
  if (!walked) return Fail(walked.error());
  walked = walk.Run(*file, RootRole(*file, Role::kProgram), RolesOf(*file, 1, Role::kProgram));
  if (!walked) return Fail(walked.error());
  return walk.Take();
}

Status CheckGuarded(const std::string& dir, const std::string& program) {
  auto held = HoldGuarded(dir, program);
  if (!held) return Fail(held.error());
  return {};
}

Result<GuardedPath> HoldGuardedDirectory(const std::string& dir) {
  auto home = walk::Locate(JoinPath({dir}));
  if (!home) return Fail(home.error());
  PathWalk walk;
  auto whole = walk.Run(*home, RootRole(*home, Role::kDirectory), RolesOf(*home, 1, Role::kDirectory));
  if (!whole) return Fail(whole.error());
  if (!*whole) return Fail(dir + " does not exist");
  return walk.Take();
}

Status CheckGuardedDirectory(const std::string& dir) {
  auto held = HoldGuardedDirectory(dir);
  if (!held) return Fail(held.error());
  return {};
}

Result<GuardedProgram> GuardedProgram::Hold(const std::string& dir, const std::string& program) {
  auto held = HoldGuarded(dir, program);
  if (!held) return Fail(held.error());
  return GuardedProgram(std::move(*held));
}

}  // namespace korvex::install
