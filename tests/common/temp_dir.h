// TempDir is a fresh directory under the system's temporary directory
// (TMPDIR when set), removed with everything in it when the object goes
// away. Its path never changes, so it may be read from any thread.

#ifndef LINETALLY_TESTS_COMMON_TEMP_DIR_H_
#define LINETALLY_TESTS_COMMON_TEMP_DIR_H_

#include <string>

namespace linetally::testing {

class TempDir {
 public:
  // Aborts the test program with a message when no directory can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name: a file or directory inside.
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_TEMP_DIR_H_
