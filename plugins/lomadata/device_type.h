// DeviceType describes one family of LOMA device the program polls: the
// code sessions and requests carry ("iq4", "cw3"), the names users see, its
// command set, the fields the value table, the trend chart, the session
// report and the columns download take from its answers, and how it is
// reached (default port, checksum). Everything outside the device link that
// depends on the device type reads it from here, so a new type is a
// descriptor beside its command tables and one line in the list of known
// types (device_type.cc).
//
// Descriptors are constant and live as long as the program. The lookups may
// be called from any thread. RegisterDeviceType adds a type the program does
// not build in (tests do); call it before other threads look types up.

#ifndef LINETALLY_PLUGINS_LOMADATA_DEVICE_TYPE_H_
#define LINETALLY_PLUGINS_LOMADATA_DEVICE_TYPE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace lomadata {

struct CommandConfig;

// A field the value table shows: its key in the command's answer and its
// label.
struct ValueTableField {
  std::string_view key;
  std::string_view label;
};

// The value table's rows for the answers of one command, in display order.
// An empty list: the command never changes the table.
struct ValueTableCommand {
  std::string_view command;
  std::vector<ValueTableField> fields;
};

// The trend chart's figures. A point comes from each successful answer of
// `point_command`.
struct ChartFields {
  std::string_view point_command;
  std::string_view value;           // the line drawn ("v")
  std::string_view average;         // a second line ("a"); empty: none
  std::string_view reject_counter;  // the device's reject counter ("r")
  // The limits drawn beside the value ("limits"), read from each answer of
  // `limits_command` and recorded when they change. Empty command: none.
  std::string_view limits_command;
  std::vector<std::string_view> limits;
};

// A figure of the report: the key it is written under and the field of the
// counters command it comes from.
struct ReportFigure {
  std::string_view key;
  std::string_view field;
};

// What the session report takes from the answers.
struct ReportFields {
  // The command every successful poll answers first: its answers count
  // the polls and mark where a poll starts.
  std::string_view poll_command;
  // Listed as seen, from an answer of any command.
  std::string_view product_field;
  std::string_view batch_field;
  // The command whose answers carry the counters and figures below.
  std::string_view counters_command;
  ReportFigure accepted;             // a counter followed over the session
  ReportFigure rejected;             // the same
  bool rejects_per_1000 = false;     // rejected packs per 1000 packs counted
  std::vector<ReportFigure> ranges;  // min, mean and max of each
  ReportFigure highest;              // the highest value seen; empty key: none
  // The command whose answers list rejects: field "0" the number of
  // records, then `reject_log_record_fields` fields per record. Empty: none.
  std::string_view reject_log_command;
  int reject_log_record_fields = 0;
  // The headings of a reject log record's fields, in record order.
  std::vector<std::string_view> reject_log_headings;
  // The device's settings and identity as it answers them (limits, machine
  // ID), shown at the head of the report: the last value of each.
  struct Setting {
    std::string_view command, field, label;
  };
  std::vector<Setting> header;
};

// What a technician's verification check of the device tests, and where
// the device's own figures for it are. The pack counters are the report's
// (counters_command, accepted, rejected).
struct VerificationFields {
  enum class Check { kTestPieces, kTestWeight };
  Check check = Check::kTestPieces;   // certified test pieces, or a test weight
  std::string_view mean_field;        // on the counters command; empty: none
  std::string_view batch_field;       // on the counters command; empty: none
  std::string_view settings_command;  // the answer with the nominal weight; empty: none
  std::string_view nominal_field;
  // A batch's counters for the average quantity rules, from one answer.
  struct BatchCounters {
    std::string_view command;  // empty: none
    std::string_view batch, accepted, rejected, under_t1, under_t2, mean;
    std::string_view nominal;  // empty: the settings answer's nominal
  };
  BatchCounters running;    // the batch in production
  BatchCounters completed;  // the last completed batch
  // The share of packs under T1 the device allows, in percent.
  std::string_view t1_limit_command;
  std::string_view t1_limit_field;
};

// Checks with test pieces, the figures being the report's counters alone.
inline VerificationFields TestPieceChecks() {
  VerificationFields fields;
  fields.check = VerificationFields::Check::kTestPieces;
  return fields;
}

// A column of the columns download: a named field of the command set.
struct ExportColumn {
  std::string command;
  std::string field;
  bool numeric = false;  // an integer or real field
};

struct DeviceType {
  std::string_view code;         // as sessions and requests carry it: "cw3"
  std::string_view short_label;  // "Checkweigher": the connect answer and its log
  std::string_view long_label;   // "Checkweigher (LOMA CW3)": the type as offered on the page
  std::string_view log_label;    // "Checkweigher (CW3)": the collector's start log
  // A fresh copy of the type's command set, in poll order.
  std::vector<CommandConfig> (*commands)() = nullptr;
  int default_port = 0;
  // Whether a new session polls with frame checksums before the connection
  // test has found out otherwise.
  bool checksum_default = false;
  // Whether the device may be set either way, so that the connection test
  // tries the other setting when the answer to the first is not readable.
  bool checksum_settable = false;
  std::vector<ValueTableCommand> value_table;
  ChartFields chart;
  ReportFields report;
  VerificationFields verification;

  // `port` when above 0, else the type's default port.
  int PortOrDefault(int port) const { return port > 0 ? port : default_port; }
  // The named fields of every command of the set, command by command in
  // poll order, each command's in answer order.
  std::vector<ExportColumn> ExportColumns() const;
};

// The built-in types.
const DeviceType& IQ4DeviceType();
const DeviceType& CW3DeviceType();

// The type whose code is exactly `code`; null when there is none.
const DeviceType* FindDeviceType(std::string_view code);

// The type whose code is exactly `code`. Any other code gets the IQ4 type:
// a session of a code no type has (say "CW3") has always been polled, shown
// and reported as a metal detector, and stays so.
const DeviceType& DeviceTypeFor(std::string_view code);

// Every known type: the built-in ones, then the registered ones.
std::vector<const DeviceType*> DeviceTypes();

// Makes `type` known (not owned: it must outlive every lookup). Fails with
// "device type <code> is already known" when a type has its code.
linetally::Status RegisterDeviceType(const DeviceType* type);

}  // namespace lomadata

#endif  // LINETALLY_PLUGINS_LOMADATA_DEVICE_TYPE_H_
