#include "crypto/libcrypto_posix.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvex::crypto {
namespace {

// One load of the library, whichever thread asks first; what signing binds
// from it comes from the same library as the shared table.
TEST(LibcryptoPosix, EveryTableBindsFromTheOneLoad) {
  std::vector<const SharedLibrary*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      auto library = OpenLibcrypto();
      if (library) seen[i] = *library;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const SharedLibrary* library : seen) {
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library, seen.front());
  }

  auto table = LoadLibcrypto();
  ASSERT_TRUE(table) << table.error().message();
  decltype(&::EVP_sha256) sha256 = nullptr;
  ASSERT_TRUE(seen.front()->Bind("EVP_sha256", sha256));
  EXPECT_EQ(sha256, (*table)->sha256);
}

}  // namespace
}  // namespace korvex::crypto
