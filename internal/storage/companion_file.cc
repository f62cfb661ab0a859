/*
 * Builds a sibling path by replacing a leading "events-" in the file name with `prefix`, leaving
 * the folder part as it was.
 */
#include "internal/storage/companion_file.h"

namespace linetally::storage {

std::string CompanionFilePath(std::string_view event_file_path, std::string_view prefix) {
  size_t slash = event_file_path.find_last_of("/\\");
  size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = event_file_path.substr(name_at);
  constexpr std::string_view kEvents = "events-";
  // For example "/d/events-7.jsonl" with "checks-" gives "/d/checks-7.jsonl", and "/d/log.jsonl"
  // gives "/d/checks-log.jsonl".
  if (name.starts_with(kEvents)) name.remove_prefix(kEvents.size());
  std::string path(event_file_path.substr(0, name_at));
  path.append(prefix);
  path.append(name);
  return path;
}

}  // namespace linetally::storage
