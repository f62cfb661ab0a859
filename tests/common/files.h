// Whole-file reading and writing for tests, with failures that cannot be
// missed on the writing side. Stateless; safe from any thread.

#ifndef LINETALLY_TESTS_COMMON_FILES_H_
#define LINETALLY_TESTS_COMMON_FILES_H_

#include <string>
#include <string_view>

namespace linetally::testing {

// The whole content of `path`, byte for byte; empty when it cannot be read
// (a test then compares against what it expected and fails there).
std::string ReadFileOrEmpty(const std::string& path);

// Replaces the content of `path` with `content`, creating missing parent
// directories. A failure aborts the test program with a message: a fixture
// that was not written would make every later check meaningless.
void WriteFileOrDie(const std::string& path, std::string_view content);

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_FILES_H_
