/*
 * TempDir makes its directory with platform::MakeTempDir under a linetally-test- prefix, aborting
 * the program when that fails, and removes the whole tree on destruction, ignoring any error.
 */
#include "tests/common/platform_testing.h"
#include "tests/common/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/base/platform.h"

namespace linetally::testing {

TempDir::TempDir() {
  Result<std::string> made = platform::MakeTempDir("linetally-test-");
  if (!made) {
    std::fprintf(stderr, "cannot make a temporary directory: %s\n", made.error().message().c_str());
    std::abort();
  }
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace linetally::testing
