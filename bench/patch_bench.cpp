// The patch's two halves from the command line, with the figures the patch
// benchmark (bench/patch.sh) prints; Linux only, beside the release tool.
//   patch_bench make OLD NEW PATCH
//     -> "patch_bytes=1234 new_bytes=56789 share_percent=2.17"
//   patch_bench apply OLD PATCH OUT
//     -> "apply_peak_growth_kib=310": how much the process's peak resident
//        memory grew during the apply
// Also makes the checked-in fixture in src/patch/testdata.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "base/file_io.h"
#include "crypto/sha256.h"
#include "patch/apply.h"
#include "patch/make_patch.h"

namespace {

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvex;
  const std::string command = argc > 1 ? argv[1] : "";
  if (argc != 5 || (command != "make" && command != "apply")) {
    std::fprintf(stderr, "usage: patch_bench make OLD NEW PATCH | patch_bench apply OLD PATCH OUT\n");
    return 2;
  }
  if (command == "make") {
    if (Status made = patch::MakePatch(argv[2], argv[3], argv[4]); !made) {
      std::fprintf(stderr, "patch_bench: %s\n", made.error().message().c_str());
      return 1;
    }
    auto patch = StatPath(argv[4]);
    auto now = StatPath(argv[3]);
    if (!patch || !now) return 1;
    std::printf("patch_bytes=%lld new_bytes=%lld share_percent=%.2f\n", static_cast<long long>(patch->size),
                static_cast<long long>(now->size),
                now->size == 0 ? 0.0 : 100.0 * static_cast<double>(patch->size) / static_cast<double>(now->size));
    return 0;
  }
  // The hash's library is loaded on first use: before the measure.
  if (auto hash = crypto::Sha256::Create(); !hash || !hash->Update({"x", 1}) || !hash->Finish()) return 1;
  const long before = PeakKib();
  if (Status applied = patch::ApplyPatchToFile(argv[2], argv[3], argv[4]); !applied) {
    std::fprintf(stderr, "patch_bench: %s\n", applied.error().message().c_str());
    return 1;
  }
  std::printf("apply_peak_growth_kib=%ld\n", PeakKib() - before);
  return 0;
}
