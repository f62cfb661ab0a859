// A directory under the system's temporary directory, removed with all its
// content when the object goes away.

#ifndef LINETALLY_TESTS_STORAGE_TEMP_DIR_H_
#define LINETALLY_TESTS_STORAGE_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace linetally::storage {

// mkdtemp replaces the XXXXXX suffix to create a new directory; the destructor removes it with all
// its content, and copying is deleted so that two objects never remove the same directory.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "storage_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Joins the directory and a name with a slash and creates nothing.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file's content in binary mode, so line endings are written byte for byte.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns the file's bytes unchanged, line endings included.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace linetally::storage

#endif  // LINETALLY_TESTS_STORAGE_TEMP_DIR_H_
