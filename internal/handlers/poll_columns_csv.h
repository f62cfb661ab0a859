// The "columns" download with one row per poll ("?rows=poll"): the answers
// of the commands of one poll cycle side by side (PollRows), so that, for a
// checkweigher, the mean weight and the nominal weight share a row.
//
//   UTF-8 byte order mark, then the header record:
//   poll,id,local_time,utc_offset,utc_time,device_ip,device_type,success,
//   error,<command>.<field>...,other_data
//
// "poll" counts the polls from 1, "id" is the id of the poll's first event.
// Times, numbers, texts (never run as a formula), quoting and CR LF record
// ends are those of the columns download with one row per event
// (columns_csv.h); "other_data" keys are "<command>.<key>".
//
// A PollColumnsCsv is used by one thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_POLL_COLUMNS_CSV_H_
#define LINETALLY_INTERNAL_HANDLERS_POLL_COLUMNS_CSV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/handlers/exports.h"
#include "internal/handlers/poll_rows.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {

class PollColumnsCsv : public DownloadEncoder {
 public:
  // `type` is the session's device-type code, also written in each record.
  explicit PollColumnsCsv(std::string type);

  // The byte order mark and the header record.
  void Open(std::string* out) override;
  // The record of the poll this event completed, if any.
  void Append(std::string* out, const storage::EventLineView& event) override;
  // The record of the last poll.
  void Close(std::string* out) override;

 private:
  void appendRow(std::string* out, const PollRow& row);

  std::string type_;
  PollRows rows_;
  int64_t offset_bucket_ = INT64_MIN;
  int32_t offset_ = 0;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_POLL_COLUMNS_CSV_H_
