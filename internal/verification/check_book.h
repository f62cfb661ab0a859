// CheckBook writes the verification record of the open session and reads
// any session's: it gives each new record its number, the server's time and
// the hash of the line before it, refuses a correction of a record that does
// not exist, and appends the line. Reading always reads the file afresh, so
// that a line changed by hand while the program runs is reported at once.
//
// Thread-safety: every method may be called from any thread; appends run
// one at a time under one lock (reads take no lock: they see whole lines or
// skip a half written one).

#ifndef LINETALLY_INTERNAL_VERIFICATION_CHECK_BOOK_H_
#define LINETALLY_INTERNAL_VERIFICATION_CHECK_BOOK_H_

#include <expected>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/verification/check_file.h"
#include "internal/verification/check_record.h"

namespace linetally::verification {

// The session a record belongs to.
struct SessionRef {
  std::string id;
  std::string type;  // device-type code
  std::string ip;
  Time connected_at;
  std::string check_file;  // CheckFilePath of its event file
};

enum class BookFailure {
  kUnknownRecord,  // a correction names no check of the session (400)
  kFull,           // the session holds kMaxRecords records (409)
  kUnreadable,     // the record file cannot be read (500)
  kWriteFailed,    // the line could not be written (500): not recorded
};

struct BookError {
  BookFailure failure;
  std::string text;
};

class CheckBook {
 public:
  // `clock` gives the wall-clock time records are stamped with (the
  // system clock in the program; tests pass a fake one). Not owned.
  explicit CheckBook(const Clock* clock = &SystemClock());

  CheckBook(const CheckBook&) = delete;
  CheckBook& operator=(const CheckBook&) = delete;

  // Appends `record` (its check or interval fields filled by validation)
  // to `session`'s record: seq, time, session and prev are set here.
  // The record as written.
  std::expected<CheckRecord, BookError> Append(const SessionRef& session, CheckRecord record);

  // `session`'s records and the state of their chain.
  Result<CheckLog> Read(const SessionRef& session) const;

  Time Now() const { return clock_->WallNow(); }

 private:
  const Clock* const clock_;
  std::mutex append_mu_;
};

}  // namespace linetally::verification

#endif  // LINETALLY_INTERNAL_VERIFICATION_CHECK_BOOK_H_
