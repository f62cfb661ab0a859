// The dashboard's own routes and what they compute: chart series, the
// "columns" download and the session report, over a small CW3 session whose
// answers are known, and the gzip negotiation they share with the page.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cmath>
#include <map>
#include <numeric>
#include <sstream>

#include "internal/base/platform.h"
#include "internal/handlers/columns_csv.h"
#include "internal/handlers/gzip_body.h"
#include "internal/handlers/number_text.h"
#include "internal/handlers/series.h"
#include "internal/handlers/session_report.h"
#include "internal/storage/event.h"
#include "internal/storage/event_decoder.h"
#include "internal/storage/event_line.h"
#include "tests/common/platform_testing.h"
#include "tests/handlers/api_fixture.h"

namespace linetally::handlers {
namespace {

using testing::ApiTest;
using testing::ClosedSession;
using testing::HttpResponse;
using testing::WriteFileOrDie;

constexpr int64_t kStart = 1782327440;  // 2026-06-24T18:57:20Z

// Builds one event line in the store's JSON form, `t` seconds after kStart, ending in a line feed
// so that std::getline splits a session back into its events. An "error" command gets success
// false and carries `data` as its error message after a "[protocol_error] " prefix; any other
// command gets success true with `data` as the members of its data object.
std::string line(int id, int64_t t, const std::string& command, const std::string& data) {
  std::string ts = FormatRFC3339(Time{kStart + t, 0, 0});
  if (command == "error") {
    return "{\"id\":" + std::to_string(id) + ",\"timestamp\":\"" + ts +
           "\",\"device_ip\":\"192.168.1.50\",\"command\":\"error\",\"success\":false,\"error\":\"[protocol_error] " +
           data + "\"}\n";
  }
  return "{\"id\":" + std::to_string(id) + ",\"timestamp\":\"" + ts +
         "\",\"device_ip\":\"192.168.1.50\",\"command\":\"" + command + "\",\"success\":true,\"data\":{" + data +
         "}}\n";
}

// The data members of a current_stats answer, every value a string and the keys in alphabetical
// order, with the batch number held at "7". Only the counters, mean weight, standard deviation and
// t1t2 percentage vary between polls.
std::string stats(const char* acc, const char* rej, const char* mean, const char* sd,
                  const char* t1t2) {
  return std::string("\"batch_number\":\"7\",\"mean_weight\":\"") + mean + "\",\"packs_accepted\":\"" + acc +
         "\",\"packs_rejected_total\":\"" + rej + "\",\"std_dev\":\"" + sd + "\",\"t1t2_percent\":\"" + t1t2 +
         "\"";
}

// A product_settings answer whose limits never change: nominal "0150" (its leading zero shows up
// as 150 in the series and the columns), low 148 and high 156. The product name holds a comma, so
// the CSV writer has to quote it.
std::string settings(const char* batch) {
  return std::string("\"batch_code\":\"") + batch +
         "\",\"high_reject\":\"156\",\"low_reject\":\"148\",\"nominal\":\"0150\",\"product_name\":\"Crisps, salted\"";
}

// Four successful polls and two failed ones: the counters reset between the
// second and the third poll (a new batch), and the program was off for a
// minute before the last poll.
std::string fixtureSession() {
  // Ids 1 to 13 run without gaps, which is why the report finds no lost spans. Accepted runs 100,
  // 120, then 10 and 30 after the reset, so 20 + 10 + 20 = 50 are counted. Rejected runs 5, 6, 1,
  // 2, so 1 + 1 + 1 = 3 are counted. The failed polls at +20 and +30 make one offline run of 20
  // seconds, and the 60-second silence from +40 to +100 is the restart.
  std::string f;
  f += line(1, 0, "machine", "\"identity\":\"CW3-1\",\"machine_status\":\"1\"");
  f += line(2, 0, "product_settings", settings("B1"));
  f += line(3, 0, "current_stats", stats("100", "5", "150.5", "0.8", "0.5"));
  f += line(4, 10, "machine", "\"identity\":\"CW3-1\",\"machine_status\":\"1\"");
  f += line(5, 10, "current_stats", stats("120", "6", "151.5", "1.0", "0.7"));
  f += line(6, 20, "error", "missing STX/ETX markers");
  f += line(7, 30, "error", "missing STX/ETX markers");
  f += line(8, 40, "machine", "\"identity\":\"CW3-1\",\"machine_status\":\"1\"");
  f += line(9, 40, "product_settings", settings("B2"));
  f += line(10, 40, "current_stats", stats("10", "1", "149.0", "0.6", "0.0"));
  f += line(11, 100, "machine", "\"identity\":\"CW3-1\",\"machine_status\":\"1\"");
  f += line(12, 100, "current_stats", stats("30", "2", "150.0", "0.9", "0.2"));
  f += line(13, 100, "pack_weights", "\"0\":\"150.1\",\"1\":\"149.9\"");
  return f;
}

// Decodes every line of the fixture. A line that fails to decode fails the test but is skipped, so
// the rest of the session still reaches the caller.
std::vector<storage::Event> fixtureEvents() {
  std::vector<storage::Event> events;
  std::istringstream in(fixtureSession());
  for (std::string line; std::getline(in, line);) {
    std::optional<storage::Event> e = storage::DecodeEvent(line);
    EXPECT_TRUE(e) << line;
    if (e) events.push_back(*e);
  }
  return events;
}

// Central European time, summer time on 2026-06-24: +02:00.
class LocalZone {
 public:
  // Saves TZ, which may be unset (nullopt), and restores it when the object is destroyed, so the
  // zone change stays inside one test's scope. The local-time columns, the file names and the
  // timestamps tested below all assume this zone is in force.
  LocalZone() : old_(platform::GetEnv("TZ")) {
    EXPECT_TRUE(platform::SetTimeZone("CET-1CEST,M3.5.0,M10.5.0/3"));
  }
  // Restoring a nullopt value is expected to succeed as well, so a TZ that was unset beforehand
  // counts as restored.
  ~LocalZone() { EXPECT_TRUE(platform::SetTimeZone(old_)); }

 private:
  std::optional<std::string> old_;
};

// Splits one CSV record (no line break in it) into its cells. A doubled quote inside quotes gives
// one quote; a quote outside quotes only switches quoting on; a comma outside quotes ends a cell.
// The last cell is always pushed, so "" gives one empty cell and "a," gives two. Callers strip the
// trailing '\r' first.
std::vector<std::string> splitCsv(const std::string& record) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < record.size(); ++i) {
    char c = record[i];
    if (quoted) {
      if (c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
        cell.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell.push_back(c);
    }
  }
  cells.push_back(cell);
  return cells;
}

// windowBits 15 + 16 makes zlib accept only a gzip wrapper around the deflate stream. The whole
// input is inflated in one Z_FINISH call into a 1 MiB buffer, so anything tested here must inflate
// to at most that size.
std::string gunzip(const std::string& packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is the number of bytes actually inflated; trimming to it drops the unused zeros of
  // the buffer.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// An empty expectation means the text is refused. Leading zeros and a plus sign go ("0501.20"
// gives "501.20", keeping the trailing zero), surrounding blanks are trimmed, and negative zero
// loses its sign. Exponents, a point with no digit on one side, letters, a doubled sign and inner
// blanks are refused.
TEST(NumberTextTest, DeviceNumbersBecomePlainNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"501.2", "501.2"}, {"0501.20", "501.20"}, {"+3", "3"},   {" 12 ", "12"}, {"-0.0", "0.0"},
      {"-4.5", "-4.5"},   {"000", "0"},          {"1e5", ""},   {"", ""},       {".5", ""},
      {"5.", ""},         {"12a", ""},           {"--1", ""},   {"1 2", ""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    bool ok = AppendNumber(&out, text);
    // The call must report success exactly when some output is expected, and a refused number must
    // append nothing.
    EXPECT_EQ(ok, *expected != '\0') << text;
    EXPECT_EQ(out, expected) << text;
  }
}

TEST(GzipTest, AcceptEncoding) {
  // Matching ignores case ("GZIP"), a q of 0 refuses, "*" accepts unless gzip itself is refused,
  // and "x-gzip" counts as gzip.
  const std::pair<const char*, bool> cases[] = {
      {"gzip, deflate, br", true}, {"br;q=1.0, GZIP;q=0.5", true}, {"gzip;q=0", false},
      {"deflate", false},          {"*", true},                    {"*, gzip;q=0", false},
      {"", false},                 {"x-gzip", true},
  };
  for (const auto& [value, accepted] : cases) EXPECT_EQ(AcceptsGzip(value), accepted) << value;
  // 5000 identical bytes must shrink below 100, which shows the output is really deflated, and
  // must come back unchanged through gunzip.
  std::string text(5000, 'a');
  std::optional<std::string> packed = GzipCompress(text);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 100u);
  EXPECT_EQ(gunzip(*packed), text);
}

// The expected series of the fixture. Times are seconds after t0 with one poll per bucket, so v,
// v_min and v_max agree. r is the reject counter, and rj is the rejects counted in each bucket: 0,
// then 6 - 5 = 1, then 1 for the first poll after the reset, then 2 - 1 = 1. Limits have one entry
// because B2's limits equal B1's. The failed polls sit at 20 and 30.
constexpr char kFixtureSeries[] =
    "{\"type\":\"cw3\",\"t0\":1782327440,\"step\":1,\"last_id\":13,\"t\":[0,10,40,100],\"n\":[1,1,"
    "1,1],"
    "\"v\":[150.5,151.5,149,150],\"v_min\":[150.5,151.5,149,150],\"v_max\":[150.5,151.5,149,150],"
    "\"r\":[5,6,1,2],\"rj\":[0,1,1,1],\"limits\":[[0,150,148,156]],\"errors\":[20,30],\"error_"
    "counts\":[1,1]}";

TEST(SeriesTest, CW3PointsLimitsAndErrors) {
  // Each fixture line is fed without its line feed, since getline removes it.
  SeriesBuilder series("cw3");
  std::istringstream in(fixtureSession());
  for (std::string line; std::getline(in, line);) series.AddLine(line);
  EXPECT_EQ(series.Finish(), kFixtureSeries);
}

// Lines in the store's form, lines in any other form and whole events give
// the same series, whether the lines' events are wanted or not.
TEST(SeriesTest, LinesReadInPlaceGiveTheSameSeries) {
  // Four builders get the same session in four ways: raw lines, parsed views with their
  // timestamps, decoded events, and lines rewritten out of the store's form. All four must produce
  // byte-identical JSON.
  SeriesBuilder from_lines("cw3");
  SeriesBuilder from_views("cw3");
  SeriesBuilder from_events("cw3");
  SeriesBuilder from_other_form("cw3");
  std::istringstream in(fixtureSession());
  for (std::string line; std::getline(in, line);) {
    storage::EventLineView view;
    ASSERT_TRUE(storage::ParseEventLine(line, &view)) << line;
    from_lines.AddLine(line);
    // The timestamp is parsed separately and passed with the view. The dereference relies on every
    // fixture timestamp parsing.
    from_views.Add(view, *ParseRFC3339(view.Timestamp));
    from_events.Add(*storage::DecodeEvent(line));
    // Blanks after every comma: not the store's form, decoded in full.
    std::string spaced;
    for (char c : line) {
      spaced.push_back(c);
      if (c == ',') spaced.push_back(' ');
    }
    from_other_form.AddLine(spaced);
  }
  // A line cut off in mid-write goes only to the raw-line builder. Its result still equals the
  // fixture series, last_id included (13, not 14), so an incomplete trailing line adds nothing.
  from_lines.AddLine(
      "{\"id\":14,\"timestamp\":\"2026-06-24T18:59:20Z\",\"device_ip\":\"x\",\"command\":"
      "\"current_");
  std::string expected = kFixtureSeries;
  EXPECT_EQ(from_lines.Finish(), expected);
  EXPECT_EQ(from_views.Finish(), expected);
  EXPECT_EQ(from_events.Finish(), expected);
  EXPECT_EQ(from_other_form.Finish(), expected);
}

TEST(SeriesTest, IQ4SignalAverageRejectsAndThreshold) {
  // IQ4 points come from "general" polls only: three of them give t 0, 10, 20, measured from the
  // first event at kStart + 5. A non-numeric current_resultant ("x") gives null. avg_resultant_all
  // appears only in the first poll. The threshold "0120" and "120" are equal, so the only new
  // limit is 90, at 20.
  SeriesBuilder series("iq4");
  std::string f =
      line(1, 5, "general",
           "\"avg_resultant_all\":\"40\",\"current_resultant\":\"55\",\"reject_count\":\"3\","
           "\"threshold\":\"0120\"") +
      line(2, 5, "contaminants", "\"0\":\"0\"") +
      line(3, 15, "general",
           "\"current_resultant\":\"x\",\"reject_count\":\"4\",\"threshold\":\"120\"") +
      line(4, 25, "general",
           "\"current_resultant\":\"60\",\"reject_count\":\"4\",\"threshold\":\"90\"");
  std::istringstream in(f);
  for (std::string line; std::getline(in, line);) series.AddLine(line);
  EXPECT_EQ(
      series.Finish(),
      "{\"type\":\"iq4\",\"t0\":1782327445,\"step\":1,\"last_id\":4,\"t\":[0,10,20],\"n\":[1,1,1],"
      "\"v\":[55,null,60],\"v_min\":[55,null,60],\"v_max\":[55,null,60],\"a\":[40,null,null],"
      "\"a_min\":[40,null,null],\"a_max\":[40,null,null],\"r\":[3,4,4],\"rj\":[0,1,0],"
      "\"limits\":[[0,120],[20,90]],\"errors\":[],\"error_counts\":[]}");
}

// The numbers of the array `key` of a series answer (null as NaN).
std::vector<double> seriesArray(const std::string& json, const std::string& key) {
  // Returns the flat array that follows "key": in the JSON. The offset key.size() + 4 skips the
  // two quotes, the colon and the opening bracket, and the array ends at the first ']' after the
  // key. A missing key gives an empty vector.
  std::vector<double> values;
  size_t at = json.find("\"" + key + "\":[");
  if (at == std::string::npos) return values;
  std::istringstream items(
      json.substr(at + key.size() + 4, json.find(']', at) - at - key.size() - 4));
  for (std::string item; std::getline(items, item, ',');) {
    // strtod reads each comma-separated item, and "null" becomes NaN, so the max and min checks
    // below still see every numeric bucket.
    values.push_back(item == "null" ? std::nan("") : std::strtod(item.c_str(), nullptr));
  }
  return values;
}

// A session of 100,000 polls (about twelve days) comes out in at most
// kMaxSeriesBuckets buckets, and nothing that matters is averaged away: a
// single spike and a single dip, every reject (across a counter reset) and
// every failed poll.
TEST(SeriesTest, ALongSessionIsReducedWithoutLosingSpikesRejectsOrErrors) {
  SeriesBuilder series("cw3");
  // Polls come every 10 seconds and span 999,990 seconds. At the step of 1024 expected below, that
  // fills about 977 buckets of roughly 102 polls each.
  constexpr int kPolls = 100'000;
  int id = 0;
  double counter = 0;
  double rejects = 0;
  // Lines as the file reader hands them: without their line feed.
  auto add = [&series](std::string line) {
    // Strips the line feed that line() appends, so the builder sees lines exactly as the file
    // reader gives them.
    line.pop_back();
    series.AddLine(line);
  };
  for (int i = 0; i < kPolls; ++i) {
    const int64_t t = int64_t{i} * 10;
    if (i == 0) add(line(++id, t, "product_settings", settings("B1")));
    // The reset poll reports 0. Rejects therefore grow by 2 at every hundredth poll except this
    // one: 998 increments, 1996 in all, and rj must sum to exactly that.
    if (i == 50'000) {
      counter = 0;  // a new batch: the counter starts again and counts 0 here
    } else if (i % 100 == 0 && i > 0) {
      counter += 2;
      rejects += 2;
    }
    // A single 300.0 and a single 10.0 among 150.0 values. Only v_max and v_min can keep them at
    // full size once they are bucketed.
    const char* mean = i == 54'321 ? "300.0" : i == 77'777 ? "10.0" : "150.0";
    add(line(++id, t, "current_stats",
             stats("1", std::to_string(static_cast<int>(counter)).c_str(), mean, "1", "1")));
    // Fires at polls 7, 30007, 60007 and 90007, which gives the four errors counted below.
    if (i % 30'000 == 7) add(line(++id, t + 5, "error", "timeout"));
  }
  const std::string json = series.Finish();
  // The whole answer for 100,000 polls must stay under 64 KiB.
  EXPECT_LT(json.size(), 64u * 1024) << json.size();
  std::vector<double> t = seriesArray(json, "t");
  EXPECT_LE(t.size(), kMaxSeriesBuckets);
  EXPECT_GT(t.size(), kMaxSeriesBuckets / 2);
  EXPECT_EQ(series.step(), 1024);
  std::vector<double> n = seriesArray(json, "n");
  // The per-bucket counts must add up to every poll, so the reduction merges polls into buckets
  // without dropping any.
  EXPECT_EQ(std::accumulate(n.begin(), n.end(), 0.0), kPolls);
  std::vector<double> high = seriesArray(json, "v_max");
  std::vector<double> low = seriesArray(json, "v_min");
  std::vector<double> mean = seriesArray(json, "v");
  EXPECT_EQ(*std::max_element(high.begin(), high.end()), 300.0);
  EXPECT_EQ(*std::min_element(low.begin(), low.end()), 10.0);
  EXPECT_LT(*std::max_element(mean.begin(), mean.end()),
            300.0);  // the spike's bucket mean is lower
  std::vector<double> rj = seriesArray(json, "rj");
  EXPECT_EQ(std::accumulate(rj.begin(), rj.end(), 0.0), rejects);
  std::vector<double> error_counts = seriesArray(json, "error_counts");
  EXPECT_EQ(std::accumulate(error_counts.begin(), error_counts.end(), 0.0), 4);
  EXPECT_NE(json.find("\"limits\":[[0,150,148,156]]"), std::string::npos) << json.substr(0, 200);
  // id counts every line added: one settings line, 100,000 stats lines and four errors. last_id
  // must name the last of them.
  EXPECT_NE(json.find(",\"last_id\":" + std::to_string(id) + ","), std::string::npos);
}

TEST(ReportTest, FiguresOfTheFixtureSession) {
  // The session runs from kStart to kStart + 120, which is 20 seconds past the last event.
  ReportSession session{"dev-0000abcd", "192.168.1.50", "cw3", Time{kStart, 0, 0}, Time{kStart + 120, 0, 0}};
  ReportBuilder report(session);
  for (const storage::Event& e : fixtureEvents()) report.Add(e);
  std::string json = report.Finish();
  // Worked figures: rejects per 1000 = 3 / (50 + 3) × 1000 = 56.60377358. The mean weight is
  // (150.5 + 151.5 + 149 + 150) / 4 = 150.25, and t1t2 is (0.5 + 0.7 + 0 + 0.2) / 4 = 0.35. The
  // offline run covers +20 to +40 and the restart covers +40 to +100.
  const char* expected[] = {
      "\"events\":13,\"polls\":4,\"failed_polls\":2",
      "\"products\":[\"Crisps, salted\"],\"batch_codes\":[\"B1\",\"B2\"]",
      "\"offline_periods\":[{\"from\":\"2026-06-24T18:57:40Z\",\"to\":\"2026-06-24T18:58:00Z\","
      "\"failed_polls\":2,"
      "\"ongoing\":false}],\"offline_count\":1,\"offline_seconds\":20",
      "\"restarts\":[{\"from\":\"2026-06-24T18:58:00Z\",\"to\":\"2026-06-24T18:59:00Z\"}],"
      "\"restart_count\":1",
      "\"accepted\":{\"start\":100,\"end\":30,\"counted\":50}",
      "\"rejected\":{\"start\":5,\"end\":2,\"counted\":3}",
      "\"rejects_per_1000\":56.60377358",
      "\"mean_weight\":{\"min\":149,\"mean\":150.25,\"max\":151.5}",
      "\"t1t2_percent\":{\"min\":0,\"mean\":0.35,\"max\":0.7}",
      "\"session\":{\"id\":\"dev-0000abcd\",\"ip\":\"192.168.1.50\",\"type\":\"cw3\",\"connected_"
      "at\":\"2026-06-24T18:57:20Z\","
      "\"disconnected_at\":\"2026-06-24T18:59:20Z\"}",
      // The device's identity and limits as it answered them; one it never
      // answered is null.
      "\"device_settings\":[{\"label\":\"Machine ID\",\"value\":\"CW3-1\",\"changes\":0},"
      "{\"label\":\"Machine type\",\"value\":null,\"changes\":0}",
      "{\"label\":\"Nominal (g)\",\"value\":\"0150\",\"changes\":0},{\"label\":\"T1 "
      "(g)\",\"value\":null,\"changes\":0}",
      "{\"label\":\"Low reject limit (g)\",\"value\":\"148\",\"changes\":0},"
      "{\"label\":\"High reject limit (g)\",\"value\":\"156\",\"changes\":0}",
  };
  for (const char* fragment : expected) EXPECT_NE(json.find(fragment), std::string::npos) << fragment << "\n" << json;
}

// Restarts come from the run log when it began before the session's first
// event (the start before that event opened the session); otherwise from
// the gaps between events, as for a session older than the log.
TEST(ReportTest, RestartsFromTheRunLogWhenItCoversTheSession) {
  struct Case {
    const char* name;
    std::optional<sessions::RunStarts> runs;
    const char* expected;
  };
  // opener lies 5 seconds before the first event, so a log beginning there covers the session.
  // late lies 30 seconds after it, so that log began during the session. killed falls inside the
  // silence from +40 to +100.
  const Time opener{kStart - 5, 0, 0}, killed{kStart + 50, 0, 0}, late{kStart + 30, 0, 0};
  // Each RunStarts holds the log's first time, the starts it kept (each with whether it followed
  // an ordered stop), and optionally a count of starts it did not keep. The start that opened the
  // session is never a restart, and the four unkept starts plus the kill make five.
  const Case cases[] = {
      {"no log", std::nullopt,
       "\"restart_count\":1,\"restarts_from\":\"gaps between events\",\"program_starts\":[]"},
      {"log covers, one start after a kill",
       sessions::RunStarts{opener, {{opener, true}, {killed, false}}},
       "\"restart_count\":1,\"restarts_from\":\"run "
       "log\",\"program_starts\":[{\"time\":\"2026-06-24T18:58:10Z\","
       "\"after_ordered_stop\":false}]"},
      {"log covers, no restart", sessions::RunStarts{opener, {{opener, true}}},
       "\"restart_count\":0,\"restarts_from\":\"run log\",\"program_starts\":[]"},
      {"log began during the session", sessions::RunStarts{late, {{late, true}}},
       "\"restart_count\":1,\"restarts_from\":\"gaps between events\",\"program_starts\":[]"},
      {"more starts than the log kept",
       sessions::RunStarts{opener, {{opener, true}, {killed, false}}, 4},
       "\"restart_count\":5,\"restarts_from\":\"run "
       "log\",\"program_starts\":[{\"time\":\"2026-06-24T18:58:10Z\","
       "\"after_ordered_stop\":false}]"},
  };
  for (const Case& c : cases) {
    ReportBuilder report(ReportSession{"dev-0000abcd", "192.168.1.50", "cw3", Time{kStart, 0, 0},
                                       Time{kStart + 120, 0, 0}});
    // With no run log set, restarts are counted from the gaps between events.
    if (c.runs) report.SetRunStarts(*c.runs);
    for (const storage::Event& e : fixtureEvents()) report.Add(e);
    std::string json = report.Finish();
    EXPECT_NE(json.find(c.expected), std::string::npos) << c.name << "\n" << json;
  }
}

TEST(ReportTest, AnOfflineRunAtTheEndIsStillOngoing) {
  // A nullopt end marks a session still open; it is reported as "disconnected_at":null.
  ReportBuilder report(ReportSession{"dev-1", "1.2.3.4", "iq4", Time{kStart, 0, 0}, std::nullopt});
  // A contaminants answer is a count in "0" followed by five fields per entry. The second poll
  // repeats the later entry, and the reject log still lists each entry once. The failed polls at
  // +20 and +35 come with no success after them, so the run is ongoing and lasts 15 seconds.
  std::string f =
      line(1, 0, "general",
           "\"accept_count\":\"5\",\"current_resultant\":\"80\",\"reject_count\":\"1\"") +
      line(2, 0, "contaminants",
           "\"0\":\"2\",\"1\":\"24/06/"
           "2026\",\"2\":\"18:50:00\",\"3\":\"4\",\"4\":\"120\",\"5\":\"REJECTED\","
           "\"6\":\"24/06/2026\",\"7\":\"18:51:00\",\"8\":\"4\",\"9\":\"95\",\"10\":\"REJECTED\"") +
      line(3, 10, "contaminants",
           "\"0\":\"1\",\"1\":\"24/06/"
           "2026\",\"2\":\"18:51:00\",\"3\":\"4\",\"4\":\"95\",\"5\":\"REJECTED\"") +
      line(4, 20, "error", "no answer") + line(5, 35, "error", "no answer");
  std::istringstream in(f);
  for (std::string line; std::getline(in, line);) report.Add(*storage::DecodeEvent(line));
  std::string json = report.Finish();
  const char* expected[] = {
      "\"polls\":1,\"failed_polls\":2",
      "\"ongoing\":true}],\"offline_count\":1,\"offline_seconds\":15",
      "\"highest_signal\":80",
      "\"reject_log\":[\"24/06/2026 18:50:00 4 120 REJECTED\",\"24/06/2026 18:51:00 4 95 "
      "REJECTED\"],",
      "\"reject_log_count\":2",
      "\"disconnected_at\":null",
      "\"restart_count\":0",
      "\"reject_log_headings\":[\"Date\",\"Time\",\"Product no.\",\"Signal\",\"Outcome\"]",
  };
  for (const char* fragment : expected) EXPECT_NE(json.find(fragment), std::string::npos) << fragment << "\n" << json;
}

// Ids that skip numbers mark the events the store had to let go of; an id
// below the largest seen (a file written by something else) marks nothing.
TEST(ReportTest, IdsThatSkipNumbersMarkSpansWhoseEventsWereNotKept) {
  ReportBuilder report(ReportSession{"dev-1", "1.2.3.4", "iq4", Time{kStart, 0, 0}, std::nullopt});
  // Id 5 after 2 skips 3 and 4, a span from +10 to +40. Ids 3 and 4 then lie below the largest
  // seen, so they mark nothing. Id 9 after 4 skips three numbers, and that span starts at the
  // event before it, +60, not at the one holding the largest id. That makes 2 + 3 = 5 lost events.
  std::string f = line(1, 0, "general", "\"reject_count\":\"1\"") +
                  line(2, 10, "general", "\"reject_count\":\"1\"") +
                  line(5, 40, "general", "\"reject_count\":\"1\"") +
                  line(3, 50, "general", "\"reject_count\":\"1\"") +
                  line(4, 60, "general", "\"reject_count\":\"1\"") +
                  line(9, 70, "error", "no answer");
  std::istringstream in(f);
  for (std::string line; std::getline(in, line);) report.Add(*storage::DecodeEvent(line));
  const std::string json = report.Finish();
  EXPECT_NE(
      json.find("\"lost_spans\":[{\"from\":\"2026-06-24T18:57:30Z\",\"to\":\"2026-06-24T18:58:"
                "00Z\",\"events\":2},"
                "{\"from\":\"2026-06-24T18:58:20Z\",\"to\":\"2026-06-24T18:58:30Z\",\"events\":3}],"
                "\"lost_events\":5}"),
      std::string::npos)
      << json;

  ReportBuilder whole(ReportSession{"dev-1", "1.2.3.4", "cw3", Time{kStart, 0, 0}, std::nullopt});
  for (const storage::Event& e : fixtureEvents()) whole.Add(e);
  const std::string whole_json = whole.Finish();
  EXPECT_NE(whole_json.find("\"lost_spans\":[],\"lost_events\":0}"), std::string::npos)
      << whole_json;
}

TEST(ReportTest, LinesReadInPlaceGiveTheSameReport) {
  // With no end time, both builders also take the open-session path.
  ReportSession session{"dev-0000abcd", "192.168.1.50", "cw3", Time{kStart, 0, 0}, std::nullopt};
  ReportBuilder from_lines(session);
  ReportBuilder from_events(session);
  std::istringstream in(fixtureSession());
  for (std::string line; std::getline(in, line);) {
    storage::EventLineView view;
    ASSERT_TRUE(storage::ParseEventLine(line, &view)) << line;
    from_lines.Add(view, *ParseRFC3339(view.Timestamp));
    from_events.Add(*storage::DecodeEvent(line));
  }
  std::string json = from_lines.Finish();
  EXPECT_EQ(json, from_events.Finish());
  EXPECT_NE(json.find("\"rejects_per_1000\":56.60377358"), std::string::npos) << json;

  ReportBuilder iq4_lines(ReportSession{"dev-1", "1.2.3.4", "iq4", Time{kStart, 0, 0}, std::nullopt});
  ReportBuilder iq4_events(ReportSession{"dev-1", "1.2.3.4", "iq4", Time{kStart, 0, 0}, std::nullopt});
  // An IQ4 contaminants row comes out as its five fields joined by single spaces.
  std::istringstream iq4(
      line(1, 0, "general",
           "\"accept_count\":\"5\",\"current_resultant\":\"80\",\"reject_count\":\"1\"") +
      line(2, 0, "contaminants",
           "\"0\":\"1\",\"1\":\"24/06/"
           "2026\",\"2\":\"18:50:00\",\"3\":\"4\",\"4\":\"120\",\"5\":\"REJECTED\""));
  for (std::string line; std::getline(iq4, line);) {
    storage::EventLineView view;
    ASSERT_TRUE(storage::ParseEventLine(line, &view)) << line;
    iq4_lines.Add(view, *ParseRFC3339(view.Timestamp));
    iq4_events.Add(*storage::DecodeEvent(line));
  }
  std::string iq4_json = iq4_lines.Finish();
  EXPECT_EQ(iq4_json, iq4_events.Finish());
  EXPECT_NE(iq4_json.find("\"reject_log\":[\"24/06/2026 18:50:00 4 120 REJECTED\"]"), std::string::npos) << iq4_json;
}

TEST(ColumnsCsvTest, OneColumnPerFieldNumbersAsNumbersAndBothTimes) {
  LocalZone zone;
  // Records are built from the views of re-encoded events, so every fixture event lands in one
  // row.
  ColumnsCsv csv("cw3");
  std::string out;
  csv.AppendHeader(&out);
  std::vector<storage::Event> events = fixtureEvents();
  std::string line;
  storage::EventLineView view;
  for (const storage::Event& e : events) {
    storage::ViewEvent(e, &line, &view);
    csv.AppendRecord(&out, view);
  }
  std::istringstream in(out);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    ASSERT_FALSE(line.empty());
    // Every record, the header included, must end in CR LF.
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    rows.push_back(splitCsv(line));
  }
  // Row 0 is the header and row i is the event with id i, which is what the row indexes below rely
  // on.
  ASSERT_EQ(rows.size(), events.size() + 1);
  const std::vector<std::string>& header = rows[0];
  // 11 + 16 + 31 + 46 fields of the CW3 tables, in their order.
  ASSERT_EQ(header.size(), 9u + 104u + 1u);
  EXPECT_EQ(header[9], "machine.machine_type");
  EXPECT_EQ(header[20], "product_settings.product_number");
  EXPECT_EQ(header.back(), "other_data");
  std::map<std::string, size_t> col;
  for (size_t i = 0; i < header.size(); ++i) col[header[i]] = i;
  for (const auto& row : rows) ASSERT_EQ(row.size(), header.size());

  const std::vector<std::string>& settings = rows[2];
  EXPECT_EQ(settings[col["id"]], "2");
  EXPECT_EQ(settings[col["local_time"]], "2026-06-24 20:57:20.000");
  EXPECT_EQ(settings[col["utc_offset"]], "+02:00");
  EXPECT_EQ(settings[col["utc_time"]], "2026-06-24 18:57:20.000");
  EXPECT_EQ(settings[col["device_type"]], "cw3");
  EXPECT_EQ(settings[col["product_settings.nominal"]], "150");
  EXPECT_EQ(settings[col["product_settings.product_name"]], "Crisps, salted");
  // A column that belongs to a table the event is not from stays empty.
  EXPECT_EQ(settings[col["current_stats.mean_weight"]], "");
  // Checks the raw output, not the split cells: the comma in the name forces the field into
  // quotes.
  EXPECT_NE(out.find(",\"Crisps, salted\","), std::string::npos);

  const std::vector<std::string>& error = rows[6];
  EXPECT_EQ(error[col["success"]], "false");
  EXPECT_EQ(error[col["error"]], "[protocol_error] missing STX/ETX markers");
  // pack_weights has no table columns, so its data object is written whole into other_data.
  EXPECT_EQ(rows[13][col["other_data"]], "{\"0\":\"150.1\",\"1\":\"149.9\"}");
  EXPECT_EQ(rows[12][col["current_stats.packs_accepted"]], "30");

  Time winter{1767225600, 0, 0};  // 2026-01-01T00:00:00Z
  // Colons in the address become dashes. The time in the name is local, so midnight UTC in winter
  // (+01:00) shows as 0100.
  EXPECT_EQ(ColumnsFileName("cw3", "fe80::1", winter), "tessaline-cw3-fe80--1-2026-01-01-0100-columns.csv");
}

// A line in the store's form is written from its bytes, any other from the
// decoded event encoded again: both give the same record.
TEST(ColumnsCsvTest, LinesCopiedAndEventsDecodedGiveTheSameRecords) {
  LocalZone zone;
  ColumnsCsv from_lines("cw3");
  ColumnsCsv from_events("cw3");
  std::istringstream in(fixtureSession() + line(14, 110, "current_stats",
                                                "\"mean_weight\":\"0150.25\",\"zzz_extra\":\"1\""));
  int copied = 0;
  for (std::string line; std::getline(in, line);) {
    std::string a, b, encoded;
    storage::EventLineView in_place, decoded;
    ASSERT_TRUE(storage::ParseEventLine(line, &in_place)) << line;
    from_lines.AppendRecord(&a, in_place);
    storage::ViewEvent(*storage::DecodeEvent(line), &encoded, &decoded);
    from_events.AppendRecord(&b, decoded);
    EXPECT_EQ(a, b) << line;
    ++copied;
  }
  // Checks that all 14 lines went through the comparison.
  EXPECT_EQ(copied, 14);
  std::string last, encoded;
  storage::EventLineView view;
  storage::ViewEvent(*storage::DecodeEvent(line(15, 120, "current_stats",
                                                "\"a_extra\":\"x\",\"mean_weight\":\"0150.25\"")),
                     &encoded, &view);
  from_lines.AppendRecord(&last, view);
  EXPECT_NE(last.find(",150.25,"), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with(",\"{\"\"a_extra\"\":\"\"x\"\"}\"\r\n")) << last;
}

class DashboardRoutesTest : public ApiTest {
 protected:
  // Registers one closed session and writes its event file after the server starts. The routes
  // below only find the file because they read it when they are asked.
  void startWithFixture() {
    sessions::State registry;
    registry.DeviceHistory.push_back(ClosedSession("dev-0000abcd", 13));
    startApi(registry);
    WriteFileOrDie(dataPath("events-dev-0000abcd.jsonl"), fixtureSession());
  }
};

TEST_F(DashboardRoutesTest, ClosedSessionRoutes) {
  LocalZone zone;
  startWithFixture();
  HttpResponse csv = get("/api/devices/dev-0000abcd/export/columns");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"),
            "attachment; filename=\"tessaline-cw3-192.168.1.50-2026-06-24-2057-columns.csv\"");
  EXPECT_EQ(csv.body.substr(0, 3), kUtf8Bom);
  // Fourteen line feeds: the header plus the 13 records.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 14);

  HttpResponse report = get("/api/devices/dev-0000abcd/report");
  ASSERT_EQ(report.status, 200);
  EXPECT_NE(report.body.find("\"rejects_per_1000\":56.60377358"), std::string::npos) << report.body;

  HttpResponse plain = get("/api/devices/dev-0000abcd/series");
  ASSERT_EQ(plain.status, 200);
  // A request without Accept-Encoding gets an uncompressed body.
  EXPECT_EQ(plain.Header("Content-Encoding"), std::nullopt);
  HttpResponse packed = testing::Fetch(port(), "GET", "/api/devices/dev-0000abcd/series", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  // The gzip answer must inflate to exactly the plain body.
  EXPECT_EQ(gunzip(packed.body), plain.body);
  EXPECT_NE(plain.body.find("\"t\":[0,10,40,100]"), std::string::npos) << plain.body;

  // Every closed-session route answers an unknown id with the same 404 and the same text.
  const char* unknown[] = {"/api/devices/nope/export/columns", "/api/devices/nope/report", "/api/devices/nope/series"};
  for (const char* path : unknown) {
    HttpResponse r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "device not found\n") << path;
  }
}

// The open session's series, columns and report come from its file: the
// same figures as for the file of a closed session.
TEST_F(DashboardRoutesTest, OpenSessionRoutes) {
  LocalZone zone;
  sessions::State registry;
  // A registry record with no disconnect time becomes the open session.
  sessions::DeviceRecord open = ClosedSession("dev-0000abcd", 0);
  open.DisconnectedAt.reset();
  registry.CurrentDevice = open;
  startApi(registry);
  WriteFileOrDie(dataPath("events-dev-0000abcd.jsonl"), fixtureSession());
  // The file is written first and then handed to the store. The open-session routes read it from
  // there.
  ASSERT_TRUE(store_->Rotate(dataPath("events-dev-0000abcd.jsonl")));
  HttpResponse series = get("/api/series");
  ASSERT_EQ(series.status, 200);
  // Matches the closed-session series byte for byte.
  EXPECT_EQ(series.body, kFixtureSeries);
  HttpResponse report = get("/api/report");
  EXPECT_NE(report.body.find("\"polls\":4,\"failed_polls\":2"), std::string::npos) << report.body;
  EXPECT_NE(report.body.find("\"disconnected_at\":null"), std::string::npos) << report.body;
  HttpResponse csv = get("/api/export/columns");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 14);
}

// A download of many blocks arrives whole and in order.
TEST_F(DashboardRoutesTest, ALargeColumnsDownload) {
  sessions::State registry;
  registry.DeviceHistory.push_back(ClosedSession("dev-0000abcd", 0));
  startApi(registry);
  std::string file;
  // 4000 records exceed three 256 KiB blocks, so the download spans several blocks.
  constexpr int kEvents = 4000;
  for (int i = 1; i <= kEvents; ++i) {
    file += line(i, i * 10, "current_stats", stats("100", "5", "150.5", "0.8", "0.5"));
  }
  WriteFileOrDie(dataPath("events-dev-0000abcd.jsonl"), file);
  HttpResponse csv = get("/api/devices/dev-0000abcd/export/columns");
  ASSERT_EQ(csv.status, 200);
  EXPECT_GT(csv.body.size(), 3u * 256 * 1024);  // several blocks
  std::istringstream in(csv.body);
  std::string line;
  std::getline(in, line);  // the header
  for (int i = 1; i <= kEvents; ++i) {
    ASSERT_TRUE(std::getline(in, line));
    // Each record begins with its id, so the records arrive whole and in file order. The final
    // check confirms nothing follows the last one.
    ASSERT_TRUE(line.starts_with(std::to_string(i) + ",")) << i;
  }
  EXPECT_FALSE(std::getline(in, line));
}

// Every open-session route and its closed-session twin, by the path tail of
// the twin ("/api/devices/{id}" + tail).
struct RoutePair {
  // The open-session path, and below it the tail that follows the session id in the closed-session
  // path.
  const char* open;
  const char* tail;
  bool names_session = false;  // the answer names its session (and whether it is open)
};
constexpr RoutePair kRoutePairs[] = {
    {"/api/series", "/series"},
    {"/api/report", "/report", true},
    {"/api/export/columns", "/export/columns"},
    {"/api/export/csv", "/export/csv"},
    {"/api/export/json", "/export/json"},
    {"/api/checks", "/checks", true},
    {"/api/export/checks", "/export/checks"},
};

TEST_F(DashboardRoutesTest, BothRoutesOfAPairFailAlike) {
  // There is no open session, so every open route must give its 404.
  sessions::State registry;
  registry.DeviceHistory.push_back(ClosedSession("dev-0000abcd", 0));
  startApi(registry);
  for (const RoutePair& pair : kRoutePairs) {
    HttpResponse open = get(pair.open);
    EXPECT_EQ(open.status, 404) << pair.open;
    EXPECT_EQ(open.body, "no active device to export\n") << pair.open;
    EXPECT_EQ(open.Header("Content-Type"), "text/plain; charset=utf-8") << pair.open;
    // Ids match exactly: the upper-case form of a registered id is not found.
    for (const char* id : {"nope", "DEV-0000ABCD"}) {
      const std::string closed = std::string("/api/devices/") + id + pair.tail;
      HttpResponse r = get(closed);
      EXPECT_EQ(r.status, 404) << closed;
      EXPECT_EQ(r.body, "device not found\n") << closed;
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << closed;
    }
  }
}

// An open and a closed session over the same events: each pair answers with
// the same headers, and with the same body wherever the session's own record
// is not part of it (the report and the checks name their session).
TEST_F(DashboardRoutesTest, BothRoutesOfAPairAnswerAlike) {
  LocalZone zone;
  sessions::State registry;
  // Both sessions get identical event files, so any difference between a pair comes from the
  // session record alone.
  registry.DeviceHistory.push_back(ClosedSession("dev-0000abcc", 0));
  registry.CurrentDevice = ClosedSession("dev-0000abcd", 0);
  registry.CurrentDevice->DisconnectedAt.reset();
  startApi(registry);
  WriteFileOrDie(dataPath("events-dev-0000abcc.jsonl"), fixtureSession());
  WriteFileOrDie(dataPath("events-dev-0000abcd.jsonl"), fixtureSession());
  ASSERT_TRUE(store_->Rotate(dataPath("events-dev-0000abcd.jsonl")));
  for (const RoutePair& pair : kRoutePairs) {
    SCOPED_TRACE(pair.open);
    HttpResponse open = get(pair.open);
    HttpResponse closed = get(std::string("/api/devices/dev-0000abcc") + pair.tail);
    ASSERT_EQ(open.status, 200);
    ASSERT_EQ(closed.status, 200);
    for (const char* header : {"Content-Type", "Cache-Control", "Content-Encoding"}) {
      EXPECT_EQ(open.Header(header), closed.Header(header)) << header;
    }
    // The report and the checks name their session, so only their headers are compared.
    if (!pair.names_session) {
      EXPECT_EQ(open.body, closed.body);
    }
    // The open session is not one of the closed ones.
    EXPECT_EQ(get(std::string("/api/devices/dev-0000abcd") + pair.tail).body, "device not found\n");
  }
}

}  // namespace
}  // namespace linetally::handlers
