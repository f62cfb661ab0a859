/*
 * Picks the embedded files under one directory and strips the directory prefix from their names.
 * It returns a not-found error when no file lies below that directory.
 */
#include "cmd/linetally/embedded_files.h"

#include <system_error>

namespace linetally::shell {

Result<FileTree> SubTree(std::span<const EmbeddedFile> files, std::string_view dir) {
  FileTree tree;
  bool found = false;
  for (const EmbeddedFile& file : files) {
    // The checks require a name strictly below `dir`: with dir "ui", "ui" and "ui/" are skipped,
    // "uix/a" fails the '/' test, and "ui/js/a.js" becomes "js/a.js".
    if (file.name.size() <= dir.size() + 1 || !file.name.starts_with(dir) ||
        file.name[dir.size()] != '/') {
      continue;
    }
    found = true;
    tree.emplace(std::string(file.name.substr(dir.size() + 1)), file.data);
  }
  if (!found) {
    return Fail(Error("open " + std::string(dir) + ": file does not exist",
                      std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return tree;
}

}  // namespace linetally::shell
