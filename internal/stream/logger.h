// Logger is the logger the engine hands to a plug-in. It writes through the
// program's own logger (internal/base/log.h), so a plug-in's records are the
// same key=value lines as everyone else's, with the plug-in's place in the
// pipeline added as "path" (e.g. path=inputs[2].lomadata) when it has one.
//
// Cheap to copy; safe from any thread.

#ifndef LINETALLY_INTERNAL_STREAM_LOGGER_H_
#define LINETALLY_INTERNAL_STREAM_LOGGER_H_

#include <string>
#include <string_view>

#include "internal/base/log.h"

namespace linetally::stream {

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::string path) : path_(std::move(path)) {}

  void Debug(std::string_view msg) const { write(log::Level::kDebug, msg); }
  void Info(std::string_view msg) const { write(log::Level::kInfo, msg); }
  void Warn(std::string_view msg) const { write(log::Level::kWarn, msg); }
  void Error(std::string_view msg) const { write(log::Level::kError, msg); }

  const std::string& path() const { return path_; }

 private:
  void write(log::Level level, std::string_view msg) const;

  std::string path_;
};

}  // namespace linetally::stream

#endif  // LINETALLY_INTERNAL_STREAM_LOGGER_H_
