// PollRows turns a session's events into one row per poll: the answers of
// the commands of one poll cycle side by side, one column per named field of
// the device type (DeviceType::ExportColumns), as spreadsheets want
// them. The collector records a poll as one event per answered command,
// written back to back, or as one error event when the poll failed; so an
// event starts a new row when it is an error, when its command is already in
// the row, or when it comes more than kPollSpread after the row's first
// event. Data members without a column go into the row's other data
// (compact JSON, keys ascending).
//
// Feed the events in file order with Add; a row is complete once the next
// event starts another one (Add returns true) and after Finish. The row
// holds copies: it stays valid until the next Add or Finish.
//
// A PollRows is used by one thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_POLL_ROWS_H_
#define LINETALLY_INTERNAL_HANDLERS_POLL_ROWS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {

// The answers of one poll are written within milliseconds of each other;
// polls are seconds apart.
inline constexpr int64_t kPollSpreadMillis = 2000;

// A field column: "<command>.<field>".
struct PollColumn {
  std::string command;
  std::string field;
  std::string header;
  bool numeric = false;  // an integer or real field
};

struct PollRow {
  int64_t number = 0;    // the poll's position in the session, from 1
  std::string first_id;  // the id of the poll's first event
  Time time;             // the time of the poll's first event
  std::string device_ip;
  bool success = true;  // false for a failed poll (an error event)
  std::string error;
  std::vector<std::string> commands;  // the commands answered, in file order
  std::vector<std::string> cells;     // by column; empty when not answered
  std::string other_data;             // "" or a compact JSON object
};

class PollRows {
 public:
  // `type` is the session's device-type code.
  explicit PollRows(std::string_view type);

  const std::vector<PollColumn>& columns() const { return columns_; }
  // The index of column `command`.`field`; -1 when there is none.
  int ColumnOf(std::string_view command, std::string_view field) const;

  // Adds the next event of the file. True when it completed the row before
  // it, which row() then holds.
  bool Add(const storage::EventLineView& event);
  // Ends the events. True when a last row was open, which row() then holds.
  bool Finish();

  const PollRow& row() const { return done_; }
  // Polls completed so far.
  int64_t rows() const { return count_; }

 private:
  bool joins(const storage::EventLineView& event, const Time& time, std::string_view command) const;
  void start(const storage::EventLineView& event, const Time& time);
  void fill(const storage::EventLineView& event, std::string_view command);
  void complete();

  std::vector<PollColumn> columns_;
  // One command's fields sorted by name (the order of an event's data)
  // with their columns, so that one walk matches the two.
  std::map<std::string, std::vector<std::pair<std::string, size_t>>, std::less<>> index_;
  PollRow open_, done_;
  bool has_open_ = false;
  int64_t count_ = 0;
  std::string scratch_;
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_POLL_ROWS_H_
