/*
 * Reads and appends a session's hash-chained check record file. ReadCheckLog refuses a file over
 * kMaxRecordFileBytes, then hands the bytes to ParseCheckLog. ParseCheckLog decodes each line with
 * DecodeRecord, checks its prev and seq against the record before it, and leaves last_hash and
 * ends_mid_line in the CheckLog. A writer names that last_hash as the next record's prev and
 * passes ends_mid_line to AppendCheckLine.
 */
#include "internal/verification/check_file.h"

#include "internal/base/platform.h"
#include "internal/base/sha256.h"
#include "internal/storage/companion_file.h"

namespace linetally::verification {

// Only the first break is reported; skipped lines and truncation do not appear in the text.
// Example: records = 1 gives "chain intact, 1 record", and 3 gives "chain intact, 3 records".
std::string Integrity::Text() const {
  if (broken_line != 0)
    return "record changed after it was written: line " + std::to_string(broken_line);
  return "chain intact, " + std::to_string(records) + (records == 1 ? " record" : " records");
}

std::string CheckFilePath(std::string_view event_file_path) {
  return storage::CompanionFilePath(event_file_path, "checks-");
}

CheckLog ParseCheckLog(std::string_view bytes, std::string_view session_id) {
  CheckLog log;
  log.last_hash = ChainStart(session_id);
  // An empty file is not mid-line. A file whose last byte is not a line feed is, so the next
  // append first ends that line.
  log.ends_mid_line = !bytes.empty() && bytes.back() != '\n';
  int64_t line_number = 0;
  int64_t last_record_line = 0;
  int64_t expected_seq = 1;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    // When the last line has no line feed, pos steps one past the end, and the loop condition then
    // stops.
    pos = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::optional<CheckRecord> record;
    // An over-long line is counted as skipped without ever being decoded.
    if (line.size() <= kMaxRecordLineBytes) record = DecodeRecord(line);
    if (!record) {
      ++log.integrity.skipped_lines;
      continue;
    }
    // The cap is tested only after a line decodes, so undecodable lines never trip it. The record
    // that would be number kMaxRecords + 1 sets truncated and stops reading.
    if (log.records.size() >= kMaxRecords) {
      log.integrity.truncated = true;
      break;
    }
    // The chain: this record must name the line before it, and carry the
    // next number. A mismatch means the line before was changed (or lines
    // between were removed).
    if (log.integrity.intact() && (record->prev != log.last_hash || record->seq != expected_seq)) {
      log.integrity.broken_line = last_record_line > 0 ? last_record_line : line_number;
    }
    expected_seq = record->seq + 1;
    // A skipped line never reaches this point, so last_hash still names the last whole record when
    // a half line sits between two records.
    log.last_hash = Sha256Hex(line);
    last_record_line = line_number;
    ++log.integrity.records;
    log.records.push_back(std::move(*record));
  }
  return log;
}

Result<CheckLog> ReadCheckLog(const std::string& path, std::string_view session_id) {
  Result<platform::FileInfo> info = platform::Stat(path);
  // When Stat fails, the size test is passed over and ReadFile decides.
  if (info && info->size > static_cast<int64_t>(kMaxRecordFileBytes)) {
    return Fail("read check record: the file is larger than any record of checks (" +
                std::to_string(info->size) + " bytes)");
  }
  Result<std::string> bytes = platform::ReadFile(path);
  if (!bytes) {
    // A missing file gives an empty log whose last_hash is ChainStart, so the first append starts
    // the chain.
    if (IsNotFound(bytes.error())) return ParseCheckLog("", session_id);
    return Fail(Wrap("read check record", bytes.error()));
  }
  return ParseCheckLog(*bytes, session_id);
}

Status AppendCheckLine(const std::string& path, std::string_view line, bool ends_mid_line) {
  if (Status made = platform::MkdirAll(platform::DirName(path), 0750); !made) {
    return Fail(Wrap("write check record", made.error()));
  }
  Result<platform::File> file = platform::File::OpenAppend(path, kCheckFileMode);
  if (!file) return Fail(Wrap("write check record", file.error()));
  std::string bytes;
  bytes.reserve(line.size() + 2);
  // After a half line, a leading line feed ends it. The half line stays a skipped line, and this
  // record gets a line of its own.
  if (ends_mid_line) bytes.push_back('\n');
  bytes.append(line);
  bytes.push_back('\n');
  Status written = file->Write(bytes);
  // Sync runs only after a whole write. Close runs either way, and a write error is reported ahead
  // of a close error.
  if (written) written = file->Sync();
  Status closed = file->Close();
  if (!written) return Fail(Wrap("write check record", written.error()));
  if (!closed) return Fail(Wrap("write check record", closed.error()));
  return Ok();
}

}  // namespace linetally::verification
