/*
 * Writes a CheckRecord as one compact JSON line and decodes such a line back. AppendRecordJSON
 * fixes the member order and leaves out empty texts and absent optionals. DecodeRecord accepts
 * members in any order, ignores unknown ones and requires only seq, time and kind. Numbers go
 * through AppendShortDouble, and ChainStart gives the hash that a session's first record names as
 * prev. The chain hashes the stored line bytes, so it does not depend on re-encoding a decoded
 * record to reproduce them.
 */
#include "internal/verification/check_record.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>

#include "internal/base/json_writer.h"
#include "internal/base/sha256.h"

namespace linetally::verification {
namespace {

namespace dom = simdjson::dom;

// Raw is used because AppendShortDouble already yields a JSON number or the literal null.
void writeNumber(JsonWriter& json, double value) {
  std::string text;
  AppendShortDouble(&text, value);
  json.Raw(text);
}

// An empty text is left out, and DecodeRecord leaves a missing member empty, so empty and absent
// read back alike.
void writeOptionalText(JsonWriter& json, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  json.Key(key);
  json.String(value);
}

// Unlike request decoding, null is a wrong type here and makes the whole line undecodable.
bool readText(dom::element value, std::string* out) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  *out = std::string(text);
  return true;
}

bool readNumber(dom::element value, double* out) { return !value.get_double().get(*out); }

// A time that ParseRFC3339 does not accept rejects the whole line.
bool readTime(dom::element value, Time* out) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  std::optional<Time> t = ParseRFC3339(text);
  if (!t) return false;
  *out = *t;
  return true;
}

// Unknown members are ignored, and missing ones keep their defaults.
bool readReading(dom::element value, DeviceReading* out) {
  dom::object object;
  if (value.get_object().get(object)) return false;
  for (dom::key_value_pair member : object) {
    std::string_view key = member.key;
    bool ok = true;
    if (key == "poll_time") {
      ok = readTime(member.value, &out->poll_time);
    } else if (key == "accept_count") {
      ok = readText(member.value, &out->accept_count);
    } else if (key == "reject_count") {
      ok = readText(member.value, &out->reject_count);
    } else if (key == "mean_weight") {
      ok = readText(member.value, &out->mean_weight);
    } else if (key == "nominal") {
      ok = readText(member.value, &out->nominal);
    } else if (key == "batch") {
      ok = readText(member.value, &out->batch);
    }
    if (!ok) return false;
  }
  return true;
}

// There is no count cap or NaN default here, so a piece without size_mm reads back as 0.
bool readPieces(dom::element value, std::vector<TestPiece>* out) {
  dom::array array;
  if (value.get_array().get(array)) return false;
  for (dom::element item : array) {
    dom::object object;
    if (item.get_object().get(object)) return false;
    TestPiece piece;
    for (dom::key_value_pair member : object) {
      std::string_view key = member.key;
      bool ok = true;
      if (key == "piece") {
        ok = readText(member.value, &piece.piece);
      } else if (key == "size_mm") {
        ok = readNumber(member.value, &piece.size_mm);
      } else if (key == "detected") {
        ok = !member.value.get_bool().get(piece.detected);
      }
      if (!ok) return false;
    }
    out->push_back(std::move(piece));
  }
  return true;
}

}  // namespace

void AppendShortDouble(std::string* out, double value) {
  // NaN and infinity have no JSON number, so they are written as null.
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char buf[64];
  // Fixed notation with no precision gives the shortest digits that parse back to the same double:
  // 0.1 gives "0.1", 500 gives "500", and 1e-7 gives "0.0000001". A value whose text needs more
  // than 64 characters, such as 1e70 with 71 digits, fails here and is written as null.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    out->append("null");
    return;
  }
  out->append(buf, end);
}

std::string ChainStart(std::string_view session_id) {
  // Hashing a fixed prefix joined with the session id gives each session's chain its own start, so
  // a first line copied from another session does not fit.
  return Sha256Hex(std::string("linetally verification record ") + std::string(session_id));
}

void AppendRecordJSON(std::string* out, const CheckRecord& record) {
  JsonWriter json(out);
  json.BeginObject();
  json.Key("seq");
  json.Int(record.seq);
  json.Key("time");
  json.String(FormatRFC3339Nano(record.time));
  json.Key("session");
  json.String(record.session);
  json.Key("kind");
  // Any kind other than kCheck is written as "interval".
  json.String(record.kind == RecordKind::kCheck ? "check" : "interval");
  // Device type, address, pieces, weights, routine and outcome are written only for checks;
  // interval records carry interval_minutes instead.
  if (record.kind == RecordKind::kCheck) {
    writeOptionalText(json, "device_type", record.device_type);
    writeOptionalText(json, "device_ip", record.device_ip);
    if (!record.pieces.empty()) {
      json.Key("pieces");
      json.BeginArray();
      for (const TestPiece& piece : record.pieces) {
        json.BeginObject();
        json.Key("piece");
        json.String(piece.piece);
        json.Key("size_mm");
        writeNumber(json, piece.size_mm);
        json.Key("detected");
        json.Bool(piece.detected);
        json.EndObject();
      }
      json.EndArray();
    }
    auto number = [&json](std::string_view key, const std::optional<double>& value) {
      if (!value) return;
      json.Key(key);
      writeNumber(json, *value);
    };
    number("test_weight_g", record.test_weight_g);
    number("shown_weight_g", record.shown_weight_g);
    number("tolerance_g", record.tolerance_g);
    writeOptionalText(json, "routine", record.routine);
    json.Key("outcome");
    // A check always carries an outcome, taken from passed.
    json.String(record.passed ? "pass" : "fail");
  } else {
    json.Key("interval_minutes");
    json.Int(record.interval_minutes);
  }
  json.Key("who");
  json.String(record.who);
  writeOptionalText(json, "note", record.note);
  // corrects and reason are written together, with reason written even when empty.
  if (record.corrects) {
    json.Key("corrects");
    json.Int(*record.corrects);
    json.Key("reason");
    json.String(record.reason);
  }
  if (record.device) {
    const DeviceReading& d = *record.device;
    json.Key("device");
    json.BeginObject();
    json.Key("poll_time");
    json.String(FormatRFC3339Nano(d.poll_time));
    writeOptionalText(json, "accept_count", d.accept_count);
    writeOptionalText(json, "reject_count", d.reject_count);
    writeOptionalText(json, "mean_weight", d.mean_weight);
    writeOptionalText(json, "nominal", d.nominal);
    writeOptionalText(json, "batch", d.batch);
    json.EndObject();
  }
  // prev is written last and always, even when empty.
  json.Key("prev");
  json.String(record.prev);
  json.EndObject();
}

std::optional<CheckRecord> DecodeRecord(std::string_view line) {
  try {
    dom::parser parser;
    dom::element doc;
    // A parse failure or a non-object line yields nullopt, which ParseCheckLog counts as a skipped
    // line.
    if (parser.parse(line.data(), line.size()).get(doc)) return std::nullopt;
    dom::object object;
    if (doc.get_object().get(object)) return std::nullopt;
    CheckRecord record;
    // These flags track the three required members; every other missing member keeps its
    // CheckRecord default.
    bool has_seq = false, has_time = false, has_kind = false;
    for (dom::key_value_pair member : object) {
      std::string_view key = member.key;
      dom::element value = member.value;
      bool ok = true;
      if (key == "seq") {
        ok = !value.get_int64().get(record.seq);
        has_seq = true;
      } else if (key == "time") {
        ok = readTime(value, &record.time);
        has_time = true;
      } else if (key == "session") {
        ok = readText(value, &record.session);
      } else if (key == "kind") {
        std::string kind;
        ok = readText(value, &kind) && (kind == "check" || kind == "interval");
        record.kind = kind == "interval" ? RecordKind::kInterval : RecordKind::kCheck;
        has_kind = true;
      } else if (key == "device_type") {
        ok = readText(value, &record.device_type);
      } else if (key == "device_ip") {
        ok = readText(value, &record.device_ip);
      } else if (key == "pieces") {
        // A repeated pieces member appends to the list already read.
        ok = readPieces(value, &record.pieces);
      } else if (key == "test_weight_g" || key == "shown_weight_g" || key == "tolerance_g") {
        double v = 0;
        ok = readNumber(value, &v);
        (key == "test_weight_g"    ? record.test_weight_g
         : key == "shown_weight_g" ? record.shown_weight_g
                                   : record.tolerance_g) = v;
      } else if (key == "routine") {
        ok = readText(value, &record.routine);
      } else if (key == "outcome") {
        std::string outcome;
        ok = readText(value, &outcome) && (outcome == "pass" || outcome == "fail");
        // passed comes from outcome alone; it is not recomputed from the pieces or weights.
        record.passed = outcome == "pass";
      } else if (key == "interval_minutes") {
        ok = !value.get_int64().get(record.interval_minutes);
      } else if (key == "who") {
        ok = readText(value, &record.who);
      } else if (key == "note") {
        ok = readText(value, &record.note);
      } else if (key == "corrects") {
        int64_t seq = 0;
        ok = !value.get_int64().get(seq);
        record.corrects = seq;
      } else if (key == "reason") {
        ok = readText(value, &record.reason);
      } else if (key == "device") {
        DeviceReading reading;
        ok = readReading(value, &reading);
        record.device = std::move(reading);
      } else if (key == "prev") {
        ok = readText(value, &record.prev);
      }
      if (!ok) return std::nullopt;
    }
    // A line missing seq, time or kind is not a record, even when every other member decodes.
    if (!has_seq || !has_time || !has_kind) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gives the same shape as the device member that AppendRecordJSON writes. An absent reading
// becomes an explicit null instead of being left out.
void WriteDeviceReading(JsonWriter& json, const std::optional<DeviceReading>& reading) {
  if (!reading) {
    json.Null();
    return;
  }
  json.BeginObject();
  json.Key("poll_time");
  json.String(FormatRFC3339Nano(reading->poll_time));
  auto text = [&json](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    json.Key(key);
    json.String(value);
  };
  text("accept_count", reading->accept_count);
  text("reject_count", reading->reject_count);
  text("mean_weight", reading->mean_weight);
  text("nominal", reading->nominal);
  text("batch", reading->batch);
  json.EndObject();
}

}  // namespace linetally::verification
