// The files under cmd/linetally/ui/, compiled into the program at build
// time, and the sub-tree view that the page route serves. Names are relative
// paths with '/' separators ("ui/index.html").
// Constant data; thread-safe.

#ifndef LINETALLY_CMD_LINETALLY_EMBEDDED_FILES_H_
#define LINETALLY_CMD_LINETALLY_EMBEDDED_FILES_H_

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace linetally::shell {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// Every embedded file, sorted by name (generated at build time).
std::span<const EmbeddedFile> EmbeddedFiles();

// Name -> content, with names relative to a directory of the tree.
using FileTree = std::map<std::string, std::string_view, std::less<>>;

// The files below directory `dir` of `files`, with "dir/" removed from their
// names. Error "open <dir>: file does not exist" when the tree holds no such
// directory.
Result<FileTree> SubTree(std::span<const EmbeddedFile> files, std::string_view dir);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_EMBEDDED_FILES_H_
