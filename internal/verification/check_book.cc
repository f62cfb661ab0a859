/*
 * Appends and reads a session's verification records in its check file. Append holds append_mu_
 * for the whole read, check and write, so two appends cannot get the same seq or the same prev
 * hash. Read takes no lock and rereads the file on each call.
 */
#include "internal/verification/check_book.h"

namespace linetally::verification {

CheckBook::CheckBook(const Clock* clock) : clock_(clock) {}

Result<CheckLog> CheckBook::Read(const SessionRef& session) const {
  return ReadCheckLog(session.check_file, session.id);
}

std::expected<CheckRecord, BookError> CheckBook::Append(const SessionRef& session,
                                                        CheckRecord record) {
  std::lock_guard lock(append_mu_);
  Result<CheckLog> log = ReadCheckLog(session.check_file, session.id);
  if (!log) return std::unexpected(BookError{BookFailure::kUnreadable, log.error().message()});
  // A log whose reading was cut short counts as full too, so nothing is appended after records
  // that were not read.
  if (log->records.size() >= kMaxRecords || log->integrity.truncated) {
    return std::unexpected(BookError{
        BookFailure::kFull,
        "the check record of this session is full (" + std::to_string(kMaxRecords) + " records)"});
  }
  if (record.corrects) {
    bool found = false;
    for (const CheckRecord& r : log->records) {
      // A correction must name a check record; an unknown seq or a record of another kind is
      // refused.
      if (r.seq == *record.corrects && r.kind == RecordKind::kCheck) found = true;
    }
    if (!found) {
      return std::unexpected(BookError{
          BookFailure::kUnknownRecord,
          "correction names a record that does not exist: " + std::to_string(*record.corrects)});
    }
  }
  // Numbers follow the last record read: a log ending at seq 7 gives 8, and an empty log gives 1.
  record.seq = log->records.empty() ? 1 : log->records.back().seq + 1;
  record.time = clock_->WallNow();
  record.session = session.id;
  record.prev = log->last_hash;
  std::string line;
  AppendRecordJSON(&line, record);
  // ends_mid_line tells the writer that the file ends inside a line.
  if (Status written = AppendCheckLine(session.check_file, line, log->ends_mid_line); !written) {
    return std::unexpected(BookError{BookFailure::kWriteFailed, written.error().message()});
  }
  return record;
}

}  // namespace linetally::verification
