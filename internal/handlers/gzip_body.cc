#include "internal/handlers/gzip_body.h"

#include <zlib.h>

#include <cstdlib>

namespace linetally::handlers {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q value of one list element's parameters ("q=0.5"); 1 when absent.
double Quality(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() >= 2 && lower(param[0]) == 'q' && param[1] == '=') {
      std::string value(trim(param.substr(2)));
      char* end = nullptr;
      double q = std::strtod(value.c_str(), &end);
      if (end == value.c_str()) return 0;
      return q;
    }
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool accepted = false;
  std::string_view list = accept_encoding;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : Quality(item.substr(semi + 1));
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) return q > 0;  // named: that decides
    if (coding == "*") accepted = q > 0;
  }
  return accepted;
}

bool AcceptsGzip(const Request& r) {
  std::optional<std::string_view> value = r.Header("Accept-Encoding");
  return value && AcceptsGzip(*value);
}

std::optional<std::string> GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (result != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

void WriteMaybeCompressed(ResponseWriter& w, const Request& r, std::string_view body) {
  w.SetHeader("Vary", "Accept-Encoding");
  if (AcceptsGzip(r)) {
    if (std::optional<std::string> packed = GzipCompress(body)) {
      w.SetHeader("Content-Encoding", "gzip");
      w.SetHeader("Content-Length", std::to_string(packed->size()));
      w.WriteHeader(200);
      (void)w.Write(*packed);  // a client that went away needs no answer
      return;
    }
  }
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

}  // namespace linetally::handlers
