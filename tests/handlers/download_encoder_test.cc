// The download encoders read events as views of their lines. Each must write
// exactly what the reference writes for the decoded event: the JSON writer
// in indented form for the JSON download, and the CSV rule applied to the
// event's fields (below) for the CSV download.

#include <gtest/gtest.h>

#include <charconv>

#include "internal/base/json_writer.h"
#include "internal/base/time.h"
#include "internal/handlers/csv_writer.h"
#include "internal/handlers/exports.h"
#include "internal/storage/event.h"
#include "internal/storage/event_line.h"

namespace linetally::handlers {
namespace {

// The CSV record of a decoded event, field by field.
std::string referenceCsv(const storage::Event& event) {
  std::string out = std::to_string(event.ID) + ",";
  AppendRFC3339(&out, event.Timestamp);
  out.push_back(',');
  AppendCsvField(&out, event.DeviceIP);
  out.push_back(',');
  AppendCsvField(&out, event.Command);
  out.append(event.Success ? ",true," : ",false,");
  if (event.Data.empty()) {
    out.append("null");
  } else {
    std::string data;
    storage::AppendEventDataJSON(&data, event.Data);
    AppendCsvField(&out, data);
  }
  out.push_back(',');
  AppendCsvField(&out, event.Error);
  out.push_back('\n');
  return out;
}

std::string referenceJson(const storage::Event& event) {
  std::string out;
  JsonWriter json(&out, JsonWriter::Style::kIndented, /*base_depth=*/1);
  storage::WriteEvent(json, event);
  return out;
}

storage::Event makeEvent(int64_t id, Time ts, bool success) {
  storage::Event e;
  e.ID = id;
  e.Timestamp = ts;
  e.DeviceIP = "192.168.1.50";
  e.Command = success ? "general" : "error";
  e.Success = success;
  if (success) {
    e.Data["product_name"] = "CHEDDAR 400G";
    e.Data["mean_weight"] = "501.2";
    e.Data["a"] = "";
    e.Data["machine_datetime"] = "24/06/2026 08:00:00";
  } else {
    e.Error = "[connection_refused] dial tcp 192.168.1.50:10010: connect: connection refused";
  }
  return e;
}

// Writes `event` through both encoders, once from its line read in place
// (when the line is in the store's own form) and once from the view
// ViewEvent makes, and compares each with the reference.
void expectEncodersMatchReference(const storage::Event& event, bool in_place) {
  std::string line;
  storage::AppendEventJSON(&line, event);
  SCOPED_TRACE(line);
  storage::EventLineView parsed;
  ASSERT_EQ(storage::ParseEventLine(line, &parsed), in_place);
  std::string encoded;
  storage::EventLineView viewed;
  storage::ViewEvent(event, &encoded, &viewed);
  ASSERT_EQ(encoded, line);
  std::vector<storage::EventLineView> views = {viewed};
  if (in_place) views.push_back(parsed);
  for (const storage::EventLineView& view : views) {
    std::string csv, json, scratch;
    AppendCsvRecord(&csv, view, &scratch);
    EXPECT_EQ(csv, referenceCsv(event));
    AppendJsonExportElement(&json, view);
    EXPECT_EQ(json, referenceJson(event));
  }
}

TEST(DownloadEncoderTest, ViewsMatchTheDecodedEvent) {
  std::vector<storage::Event> events = {
      makeEvent(1, Time{1782288000, 18597381, 0}, true),
      makeEvent(2, Time{1782288000, 0, 0}, false),
      makeEvent(-3, Time{1782288000, 500000000, 2 * 3600}, true),
      makeEvent(0, Time{1782288000, 1, -(5 * 3600 + 30 * 60)}, true),
      makeEvent(999999999999999999, Time{1782288000, 120000000, 0}, false),
  };
  events.push_back(makeEvent(7, Time{1782288000, 0, 0}, true));
  events.back().Data.clear();  // no data member at all
  events.push_back(makeEvent(8, Time{1782288000, 0, 0}, true));
  events.back().DeviceIP = " padded,ip";  // needs quoting in CSV
  events.back().Error = "also an error, with a comma";
  // Texts the store writes escaped, or as UTF-8, or that CSV quotes.
  events.push_back(makeEvent(9, Time{1782288000, 0, 0}, true));
  events.back().DeviceIP = "a<b>&c \"q\" back\\slash";
  events.back().Command = "line\nfeed\ttab\x01" "ctl";
  events.back().Data["caf\xC3\xA9"] = "\xE2\x80\xA8" "sep \xC2\xA0nbsp";
  events.back().Data["<key>"] = "\xC2\xA0leading no-break space";
  events.back().Error = "\\.";
  events.push_back(makeEvent(10, Time{1782288000, 0, 0}, false));
  events.back().Error = "\xE3\x80\x80" "ideographic space first";

  for (const storage::Event& event : events) expectEncodersMatchReference(event, true);
}

// Data values that are not texts: numbers of the plain kind are read in
// place, anything else (containers, exponents) through the decoder.
TEST(DownloadEncoderTest, ValuesThatAreNotTexts) {
  storage::Event event = makeEvent(11, Time{1782288000, 0, 0}, true);
  event.Data["count"] = storage::DataValue::FromJson("-12.50");
  event.Data["flag"] = storage::DataValue::FromJson("true");
  event.Data["none"] = storage::DataValue::FromJson("null");
  expectEncodersMatchReference(event, true);

  event.Data["nested"] = storage::DataValue::FromJson(R"({"a":[1,{"b":"c"},[]],"d":{}})");
  expectEncodersMatchReference(event, false);
  event.Data.erase("nested");
  event.Data["big"] = storage::DataValue::FromJson("1.5e3");
  expectEncodersMatchReference(event, false);
}

// Data members of every length around the 16-byte steps come out of the
// copying path exactly as out of the decoded event.
TEST(DownloadEncoderTest, DataMembersOfEveryLengthMatchDecodedEvent) {
  for (size_t length = 0; length <= 40; ++length) {
    storage::Event event = makeEvent(1, Time{1782288000, 0, 0}, true);
    event.Data["m" + std::string(length, 'k')] = std::string(length, 'v');
    event.Data["z"] = std::string(40 - length, 'w');
    expectEncodersMatchReference(event, true);
  }
}

}  // namespace
}  // namespace linetally::handlers
