// Runs one DownloadBinary of URL into DIR and prints its wall time in
// seconds and the process's peak resident memory in KiB on one line:
//   download_bench URL FILE_NAME DIR   ->   "seconds=1.234 peak_rss_kib=5678"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "backend/download.h"
#include "base/path.h"

int main(int argc, char** argv) {
  using namespace korvex;
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_bench URL FILE_NAME DIR\n");
    return 2;
  }
  auto client = backend::BackendClient::Create("http://127.0.0.1/");
  if (!client) return 1;
  const auto start = std::chrono::steady_clock::now();
  auto downloaded = backend::DownloadBinary(**client, backend::ReleaseVerifier(), argv[1], {}, JoinPath({argv[3], argv[2]}));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!downloaded) {
    std::fprintf(stderr, "download failed: %s\n", downloaded.error().message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f peak_rss_kib=%ld\n", took.count(), usage.ru_maxrss);
  return 0;
}
