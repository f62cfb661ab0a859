// The page route: a file server over the embedded page tree. "/" answers
// with "index.html", "/index.html" is redirected to "/", a path the tree
// does not hold gets 404, and the content type follows the file name. Every
// answer, redirects and 404s included, carries
// "Cache-Control: no-cache, no-store, must-revalidate" so that a browser
// always loads the page of the program it talks to. A browser that accepts
// gzip gets the file compressed ("Content-Encoding: gzip").
//
// Thread-safe: the tree is read-only.

#ifndef LINETALLY_CMD_LINETALLY_STATIC_FILES_H_
#define LINETALLY_CMD_LINETALLY_STATIC_FILES_H_

#include <string>
#include <string_view>

#include "cmd/linetally/embedded_files.h"
#include "internal/httpserver/router.h"

namespace linetally::shell {

// The content type of a file, chosen by its name's extension (and, for an
// unknown extension, by whether the content is text).
std::string ContentTypeFor(std::string_view name, std::string_view content);

// A handler serving the files of `tree`, copied at the start (scripts and
// style sheets trimmed of comments: trimmed_source.h) and compressed once.
httpserver::HandlerFunc NewFileServer(const FileTree* tree);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_STATIC_FILES_H_
