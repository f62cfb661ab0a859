// SeriesBuilder condenses a whole session's events into the few numbers the
// dashboard's trend chart draws, as one small JSON object whose size does
// not depend on the session's length: the points are gathered into time
// buckets, at most kMaxSeriesBuckets of them, and each bucket keeps the
// mean, the lowest and the highest value, so that a spike or a reject is
// never averaged away.
//
//   {"type":"cw3",            the session's device-type code
//    "t0":1781000000,         Unix seconds of the first event used; every
//                             time below is in seconds after it
//    "step":16,               bucket width in seconds, a power of two; the
//                             bucket of the time s (seconds after t0) is
//                             floor(s / step), times before t0 fall in
//                             bucket 0
//    "last_id":123456,        id of the last event read from the file (0
//                             when none): newer events are not in the answer
//    "t":[0,16,48,...],       start of each bucket that holds points
//                             (bucket index * step); empty buckets are left out
//    "n":[2,1,2,...],         points in the bucket
//    "v":[501.2,...],         CW3 mean weight / IQ4 current resultant: the
//    "v_min":[...],           mean, lowest and highest value of the bucket's
//    "v_max":[...],           points; null when none gave a number
//    "a":[...],"a_min":[...],"a_max":[...]
//                             IQ4 average resultant (all packs), the same way;
//                             absent for a type without an average (CW3)
//    "r":[12,13,...],         the device's reject counter at the bucket's last
//                             point that gave one (null when none did); the
//                             difference to the bucket before is the rejects
//                             of the bucket, as long as the counter was not
//                             reset in it
//    "rj":[0,1,...],          rejects counted in the bucket: each point adds
//                             the counter's rise since the point before, or
//                             its value when it went down (a reset); the
//                             session's first point adds 0
//    "limits":[[0,500,495,510],...]
//                             seconds and the limits, each time they change:
//                             CW3 nominal, low and high reject; IQ4 the
//                             detection threshold; at most one entry per
//                             bucket (the first change's time with the last
//                             values of that bucket); absent for a type
//                             without limits
//    "errors":[32,48],        start of each bucket with failed polls
//    "error_counts":[1,3]}    failed polls in that bucket
//
// The device type's chart fields (lomadata::ChartFields) say which command
// gives the points (CW3 "current_stats", IQ4 "general") and which fields
// the arrays; a type without an average or limits has no "a" or "limits".
// A value the device did not give as a number counts as missing. While a
// session spans fewer than kMaxSeriesBuckets seconds every bucket is one
// second wide, so each poll is a point of its own (polls are 10 s apart);
// the width doubles each time the session outgrows the buckets.
//
// One builder is used by one thread.

#ifndef LINETALLY_INTERNAL_HANDLERS_SERIES_H_
#define LINETALLY_INTERNAL_HANDLERS_SERIES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/storage/event_line.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::storage {
struct Event;
}

namespace linetally::handlers {

// Buckets kept at most: about one per pixel of the widest chart, which
// bounds the answer (and the builder's memory) whatever the session's length.
inline constexpr size_t kMaxSeriesBuckets = 1024;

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
  // One line of an event file: added when it decodes into an event the
  // series wants, else only counted for "last_id". A line in the store's
  // own form whose event is not wanted is passed over without decoding it.
  void AddLine(std::string_view line);

  // The JSON object, handed to `emit` in pieces of a few KiB (each valid
  // during its call).
  void Finish(const std::function<void(std::string_view)>& emit);
  std::string Finish();

  int64_t points() const { return points_; }
  int64_t step() const { return step_; }

 private:
  // Count, sum, lowest and highest of a bucket's values.
  struct Figure {
    int64_t n = 0;
    double sum = 0, min = 0, max = 0;
    void Add(double value);
    void Merge(const Figure& other);
  };
  struct Bucket {
    int64_t points = 0;
    Figure v, a;
    bool has_r = false;
    double r = 0;        // the counter at the last point that gave one
    double rejects = 0;  // counted in the bucket
    int64_t errors = 0;
    void Merge(const Bucket& later);
  };
  struct Limits {
    int64_t t = 0;       // seconds after t0 of the first change in its bucket
    std::string values;  // "nominal,low,high" as written
  };
  // A data value by key; nothing when absent or not a text.
  using Lookup = std::function<std::optional<std::string_view>(std::string_view key)>;

  void addAt(const Time& timestamp, std::string_view command, bool success, const Lookup& value);
  // Seconds of `t` after t0 (which the first call sets), never below 0.
  int64_t offsetOf(const Time& t);
  // The bucket of `offset`, widening the buckets first when it lies beyond
  // the last one.
  Bucket& bucketAt(int64_t offset);
  // Doubles the bucket width, merging each pair of buckets.
  void widen();
  void addLimits(int64_t offset, const Lookup& value);
  static std::optional<double> numberOf(const Lookup& value, std::string_view key);

  std::string type_;
  const lomadata::ChartFields& chart_;
  bool have_t0_ = false;
  int64_t t0_ = 0;
  int64_t step_ = 1;
  int64_t points_ = 0;
  int64_t last_id_ = 0;
  std::optional<double> last_counter_;  // the reject counter at the last point
  std::vector<Bucket> buckets_;
  std::vector<Limits> limits_;
  std::string last_limits_;  // the limits in force, for change detection
  std::string scratch_;      // AddLine's room for a line decoded again
};

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_SERIES_H_
