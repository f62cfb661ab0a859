// The files a session keeps beside its event file "events-<id>.jsonl": its
// check record "checks-<id>.jsonl" and its alarm history
// "alarms-<id>.jsonl". A pure function; thread-safe.

#ifndef LINETALLY_INTERNAL_STORAGE_COMPANION_FILE_H_
#define LINETALLY_INTERNAL_STORAGE_COMPANION_FILE_H_

#include <string>
#include <string_view>

namespace linetally::storage {

// The path of the file in the folder of `event_file_path` whose name is the
// event file's with `prefix` in place of "events-" (or before the name, when
// it does not start with "events-"). Either slash separates folders.
std::string CompanionFilePath(std::string_view event_file_path, std::string_view prefix);

}  // namespace linetally::storage

#endif  // LINETALLY_INTERNAL_STORAGE_COMPANION_FILE_H_
