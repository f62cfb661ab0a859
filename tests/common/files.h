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

// WriteFileOrDie, then lets everyone execute the file (a shell script a
// program under test runs; a failure to do so aborts as above). Nothing
// more where files have no permission bits.
void WriteExecutableOrDie(const std::string& path, std::string_view content);

// True when `path` is a regular file that someone may execute (a program a
// test starts when it is installed).
bool IsExecutable(const std::string& path);

// Whether this system lets another program delete and replace a file that
// this process holds open (as the event store holds its file), with the
// effect POSIX gives: after the delete the name is free at once, and a
// rename over the open file succeeds. Found out by trying it on a scratch
// file in `dir`. Where it does not hold (Windows keeps a deleted file's name
// until its last handle closes on older systems and under wine, and refuses
// to rename over an open file), tests of what follows such a change skip.
bool OpenFilesCanBeDeletedAndReplaced(const std::string& dir);

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_FILES_H_
