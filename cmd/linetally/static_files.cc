/*
 * Serves the embedded page tree over HTTP. NewFileServer trims and gzips every file once when it
 * is built and keeps the results in a shared map. Each request only maps its path to a key, picks
 * the plain or gzip body and writes headers. ContentTypeFor picks the type from the lowercased
 * extension in kTypes, and otherwise sniffs the content.
 */
#include "cmd/linetally/static_files.h"

#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "cmd/linetally/trimmed_source.h"
#include "internal/handlers/gzip_body.h"
#include "internal/httpserver/responses.h"

namespace linetally::shell {
namespace {

constexpr std::string_view kCacheControl = "no-cache, no-store, must-revalidate";

struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// Searched in order against the lowercased extension, so ".PNG" matches ".png".
constexpr TypeByExtension kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};

// Only control bytes other than common white space mark binary. Bytes of 0x80 and above pass, so
// UTF-8 text counts as text, and so does empty content.
bool looksLikeText(std::string_view content) {
  for (unsigned char c : content) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return false;
  }
  return true;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void notFound(httpserver::ResponseWriter& w) {
  httpserver::WriteTextError(w, 404, "404 page not found");
}

}  // namespace

std::string ContentTypeFor(std::string_view name, std::string_view content) {
  size_t slash = name.rfind('/');
  // Only the last path segment is checked, so a dot in a directory name such as "v1.2/readme" is
  // not taken as an extension.
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A dot at position 0 (".hidden") is not an extension, so the name falls through to sniffing.
  if (dot != std::string_view::npos && dot > 0) {
    std::string extension = lowerCase(base.substr(dot));
    for (const TypeByExtension& entry : kTypes) {
      if (extension == entry.extension) return std::string(entry.type);
    }
  }
  return looksLikeText(content) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

httpserver::HandlerFunc NewFileServer(const FileTree* tree) {
  // Each file trimmed of its comments and compressed once, up front; a file
  // that does not get smaller is always sent as it is.
  struct Prepared {
    std::string plain;
    std::optional<std::string> gzip;
  };
  // The map is shared so that every copy of the handler reads the same prepared data; std::less<>
  // allows lookups without building a key.
  auto prepared = std::make_shared<std::map<std::string, Prepared, std::less<>>>();
  for (const auto& [name, data] : *tree) {
    Prepared file{TrimmedSource(name, data), std::nullopt};
    std::optional<std::string> gz = handlers::GzipCompress(file.plain);
    if (gz && gz->size() < file.plain.size()) file.gzip = std::move(gz);
    prepared->emplace(name, std::move(file));
  }
  return [prepared](httpserver::ResponseWriter& w, httpserver::Request& r) {
    w.SetHeader("Cache-Control", kCacheControl);
    const std::string& path = r.path();
    // A path that does not start with "/" cannot name a file.
    if (path.empty() || path[0] != '/') {
      notFound(w);
      return;
    }
    if (path == "/index.html") {
      w.SetHeader("Location", "/");
      w.WriteHeader(301);
      return;
    }
    // The report has an address of its own, printable and linkable alone.
    std::string name = path == "/"         ? "index.html"
                       : path == "/report" ? "report.html"
                                           : path.substr(1);
    // "/app.js" is looked up as "app.js" and "/css/a.css" as "css/a.css". A name that is not a key
    // gets 404.
    auto file = prepared->find(name);
    if (file == prepared->end()) {
      notFound(w);
      return;
    }
    // The type is sniffed from the trimmed plain text, never from the gzip bytes.
    w.SetHeader("Content-Type", ContentTypeFor(file->first, file->second.plain));
    std::string_view body = file->second.plain;
    if (file->second.gzip) {
      // Vary is sent whenever a compressed form exists, even when this client gets the plain one,
      // so that caches keep the two apart.
      w.SetHeader("Vary", "Accept-Encoding");
      if (handlers::AcceptsGzip(r)) {
        w.SetHeader("Content-Encoding", "gzip");
        body = *file->second.gzip;
      }
    }
    // The length is that of the body actually sent, compressed or not.
    w.SetHeader("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(body);  // a client that went away needs no answer
  };
}

}  // namespace linetally::shell
