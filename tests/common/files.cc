/*
 * Implements whole-file helpers on std::filesystem and fstreams, and a probe of delete-while-open
 * behaviour. The writers abort the process on failure rather than returning an error.
 * WriteExecutableOrDie builds on WriteFileOrDie.
 */
#include "tests/common/files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/base/platform.h"

namespace linetally::testing {

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileOrDie(const std::string& path, std::string_view content) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ec;
  // A failure to create directories is not fatal by itself; its error is kept only to explain a
  // write that then fails.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checking after close catches a failed open, write or flush alike, since each leaves the stream
  // failed.
  if (!out) {
    std::fprintf(stderr, "cannot write %s%s%s\n", path.c_str(), ec ? ": " : "",
                 ec ? ec.message().c_str() : "");
    std::abort();
  }
}

void WriteExecutableOrDie(const std::string& path, std::string_view content) {
  WriteFileOrDie(path, content);
  namespace fs = std::filesystem;
  std::error_code ec;
  // perm_options::add keeps the existing read and write bits and only adds the execute bits.
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  if (ec) {
    std::fprintf(stderr, "cannot make %s executable: %s\n", path.c_str(), ec.message().c_str());
    std::abort();
  }
}

bool IsExecutable(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status) &&
         (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
             fs::perms::none;
}

bool OpenFilesCanBeDeletedAndReplaced(const std::string& dir) {
  const std::filesystem::path probe = std::filesystem::path(dir) / "open-file-probe";
  const std::filesystem::path other = std::filesystem::path(dir) / "open-file-probe-other";
  auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    std::filesystem::remove(other, ignored);
  };
  bool works = false;
  {
    auto open = platform::File::OpenAppend(probe.string(), 0600);
    if (!open) return false;
    std::error_code ec;
    // The first handle stays open through these steps: the delete must succeed and the name must
    // vanish while it is still held.
    works = std::filesystem::remove(probe, ec) && !ec;
    works = works && !std::filesystem::exists(probe, ec) && !ec;
    if (works) {
      auto again = platform::File::OpenAppend(probe.string(), 0600);
      WriteFileOrDie(other.string(), "x");
      std::filesystem::rename(other, probe, ec);
      works = again.has_value() && !ec;
    }
  }
  // Runs after the inner block has closed both handles, so the scratch files can be removed even
  // where open files cannot.
  cleanup();
  return works;
}

}  // namespace linetally::testing
