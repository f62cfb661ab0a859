// SeriesBuilder condenses a session's events into the few numbers the
// dashboard's trend chart draws, as one small JSON object, so that the page
// never downloads whole events for it:
//
//   {"type":"cw3","t0":1781000000,
//    "t":[0,10,20,...],        seconds after t0 of each point
//    "v":[501.2,500.9,...],    CW3 mean weight / IQ4 current resultant
//    "a":[...],                IQ4 average resultant (all packs); CW3: absent
//    "r":[12,12,13,...],       the device's reject counter
//    "limits":[[0,500,495,510],...]  CW3: seconds, nominal, low and high
//                                    reject, each time they change; IQ4: absent
//    "errors":[30,40]}         seconds of the failed polls
//
// The device type's chart fields (lomadata::ChartFields) say which command
// gives the points (CW3 "current_stats", IQ4 "general") and which fields
// the arrays; a type without an average or limits has no "a" or "limits".
// A value the device did not give as a number is null. Rejects per poll are
// the differences of "r" (a smaller value is a counter reset).
//
// One builder is used by one thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_SERIES_H_
#define LINETALLY_INTERNAL_HANDLERS_SERIES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time.h"
#include "internal/storage/event_line.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::storage {
struct Event;
}

namespace linetally::handlers {

class SeriesBuilder {
 public:
  // `type` is the session's device-type code; its type
  // (lomadata::DeviceTypeFor) says which figures to take.
  explicit SeriesBuilder(std::string type);

  // Whether an event of `command` (successful or not) can add to the
  // series; lets a caller skip decoding the others.
  bool Wants(std::string_view command, bool success) const;

  void Add(const storage::Event& event);
  // The same for an event seen in its line, with its timestamp parsed;
  // texts are read from the line.
  void Add(const storage::EventLineView& event, const Time& timestamp);

  // The JSON object.
  std::string Finish();

  int64_t points() const { return points_; }

 private:
  // A data value by key; nothing when absent or not a text.
  using Lookup = std::function<std::optional<std::string_view>(std::string_view key)>;

  void AddAt(const Time& timestamp, std::string_view command, bool success, const Lookup& value);
  // Seconds of `t` after the first point's time (which it sets first).
  int64_t SecondsOf(const Time& t);
  void AddLimits(int64_t t, const Lookup& value);
  static void AppendValue(std::string* out, const Lookup& value, std::string_view key);

  std::string type_;
  const lomadata::ChartFields& chart_;
  bool have_t0_ = false;
  int64_t t0_ = 0;
  int64_t points_ = 0;
  std::string t_, v_, a_, r_, limits_, errors_;  // array contents, comma-separated
  std::string last_limits_;                    // the last limits written, for change detection
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SERIES_H_
