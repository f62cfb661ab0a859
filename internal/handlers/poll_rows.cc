/*
 * Groups a session's events into one row per poll. Add decides through joins whether an event
 * belongs to the open row, fills it through fill, or closes it with complete and starts the next
 * one. Two PollRow buffers alternate: open_ is being built while done_ holds the last completed
 * row that row() returns. The columns and a per-command index sorted by field name are built once
 * from the device type, so fill matches an event's keys in a single walk.
 */
#include "internal/handlers/poll_rows.h"

#include <algorithm>

#include "plugins/lomadata/device_type.h"

namespace linetally::handlers {
namespace {

int64_t millisBetween(const Time& from, const Time& to) {
  // The nanosecond difference is truncated toward zero, and the result can be negative when the
  // time goes back.
  return (to.seconds - from.seconds) * 1000 + (to.nanos - from.nanos) / 1000000;
}

}  // namespace

// Columns keep the device type's export order; each command's index entries are sorted afterwards,
// and both rows get one cell per column, so every index from the map is a valid cell.
PollRows::PollRows(std::string_view type) {
  for (lomadata::ExportColumn& column : lomadata::DeviceTypeFor(type).ExportColumns()) {
    index_[column.command].emplace_back(column.field, columns_.size());
    std::string header = column.command + "." + column.field;
    columns_.push_back(PollColumn{std::move(column.command), std::move(column.field),
                                  std::move(header), column.numeric});
  }
  for (auto& [command, fields] : index_) std::sort(fields.begin(), fields.end());
  open_.cells.resize(columns_.size());
  done_.cells.resize(columns_.size());
}

int PollRows::ColumnOf(std::string_view command, std::string_view field) const {
  auto fields = index_.find(command);
  if (fields == index_.end()) return -1;
  for (const auto& [name, column] : fields->second) {
    if (name == field) return static_cast<int>(column);
  }
  return -1;
}

bool PollRows::joins(const storage::EventLineView& event, const Time& time,
                     std::string_view command) const {
  // A failed open row or a failed event never joins, so an error event always stands alone, and so
  // does a command that repeats. Example: with the row opened at 10.000 s, a new command at 11.500
  // s joins (1500 ms) and one at 12.001 s starts a new row (2001 ms).
  if (!has_open_ || !open_.success || !event.Success) return false;
  if (std::find(open_.commands.begin(), open_.commands.end(), command) != open_.commands.end())
    return false;
  const int64_t apart = millisBetween(open_.time, time);
  return apart >= 0 && apart <= kPollSpreadMillis;
}

void PollRows::start(const storage::EventLineView& event, const Time& time) {
  // count_ counts completed rows, so the open row is number count_ + 1.
  open_.number = count_ + 1;
  open_.first_id.assign(event.id_text);
  open_.time = time;
  open_.device_ip.clear();
  storage::AppendStringText(&open_.device_ip, event.DeviceIP);
  open_.success = event.Success;
  open_.error.clear();
  storage::AppendStringText(&open_.error, event.Error);
  open_.commands.clear();
  // Every field of the reused buffer is reset, since it held a completed row before the swap.
  for (std::string& cell : open_.cells) cell.clear();
  open_.other_data.clear();
  has_open_ = true;
}

void PollRows::fill(const storage::EventLineView& event, std::string_view command) {
  open_.commands.emplace_back(command);
  auto known = index_.find(command);
  const std::vector<std::pair<std::string, size_t>>* fields =
      known == index_.end() ? nullptr : &known->second;
  size_t next = 0;
  // Both are in ascending key order: one walk over the two. A key that
  // holds an escape is none of the field names.
  storage::DataMembers members(event);
  std::string_view key, value;
  bool is_text = false;
  while (members.Next(&key, &value, &is_text)) {
    // next only moves forward, which needs both the fields and the members in ascending key order.
    // Example: fields [mean, nominal] and keys count, mean, nominal: "count" goes to other data
    // and "mean" to its column.
    if (fields != nullptr && is_text && key.find('\\') == std::string_view::npos) {
      while (next < fields->size() && (*fields)[next].first < key) ++next;
      if (next < fields->size() && (*fields)[next].first == key) {
        std::string& cell = open_.cells[(*fields)[next].second];
        cell.clear();
        storage::AppendStringText(&cell, value);
        continue;
      }
    }
    // Anything else as the line holds it, the command's name first so that
    // the same field of two commands stays apart.
    std::string& other = open_.other_data;
    // The object is opened by its first member and closed in complete.
    other.append(other.empty() ? "{\"" : ",\"");
    other.append(command);
    other.push_back('.');
    other.append(key);
    other.append("\":");
    if (is_text) {
      other.push_back('"');
      other.append(value);
      other.push_back('"');
    } else {
      other.append(value);
    }
  }
}

void PollRows::complete() {
  // A row with no other data keeps "" rather than "{}".
  if (!open_.other_data.empty()) open_.other_data.push_back('}');
  // After the swap, open_ holds stale contents until start resets them.
  std::swap(open_, done_);
  has_open_ = false;
  ++count_;
}

bool PollRows::Add(const storage::EventLineView& event) {
  // A line in the store's form always holds a valid time.
  const Time time = ParseRFC3339(event.Timestamp).value_or(Time{});
  // The command view may point into scratch_, so it is valid only within this call.
  const std::string_view command = storage::StringText(event.Command, &scratch_);
  if (joins(event, time, command)) {
    fill(event, command);
    return false;
  }
  // The first event of a file returns false: there was no row to complete.
  const bool completed = has_open_;
  if (completed) complete();
  start(event, time);
  // An error event starts its row without filling it, so its data members are not kept.
  if (event.Success) fill(event, command);
  return completed;
}

bool PollRows::Finish() {
  if (!has_open_) return false;
  complete();
  return true;
}

}  // namespace linetally::handlers
