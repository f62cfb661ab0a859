// The device-type descriptors: the lookup by code, the texts users see, and
// that every field a descriptor names is one its command set answers with,
// so that a renamed or mistyped field shows here and not as an empty chart.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/device_port.h"
#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/device_type.h"
#include "tests/common/made_up_device_type.h"

namespace lomadata {
namespace {

using linetally::testing::MadeUpDeviceType;

TEST(DeviceTypeTest, LookupByCode) {
  const DeviceType& xr1 = MadeUpDeviceType();
  struct Case {
    std::string_view code;
    const DeviceType* found;    // FindDeviceType
    const DeviceType* polled;   // DeviceTypeFor
  };
  const Case cases[] = {
      {"iq4", &IQ4DeviceType(), &IQ4DeviceType()},
      {"cw3", &CW3DeviceType(), &CW3DeviceType()},
      {"xr1", &xr1, &xr1},
      // Codes match exactly; anything else is polled and shown as an IQ4.
      {"CW3", nullptr, &IQ4DeviceType()},
      {"cw3 ", nullptr, &IQ4DeviceType()},
      {"", nullptr, &IQ4DeviceType()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code));
    EXPECT_EQ(FindDeviceType(c.code), c.found);
    EXPECT_EQ(&DeviceTypeFor(c.code), c.polled);
  }
  std::vector<const DeviceType*> all = DeviceTypes();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], &IQ4DeviceType());
  EXPECT_EQ(all[1], &CW3DeviceType());
  EXPECT_EQ(all[2], &xr1);

  linetally::Status again = RegisterDeviceType(&CW3DeviceType());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "device type cw3 is already known");
  EXPECT_EQ(DeviceTypes().size(), 3u);
}

TEST(DeviceTypeTest, TextsPortsAndCommandSets) {
  struct Case {
    const DeviceType& type;
    std::string_view short_label, long_label, log_label;
    std::string_view first_command;
    size_t commands;
    bool checksum_settable;
  };
  const Case cases[] = {
      {IQ4DeviceType(), "Metal Detector", "Metal Detector (LOMA IQ4)", "Metal Detector (IQ4)", "general", 2,
       false},
      {CW3DeviceType(), "Checkweigher", "Checkweigher (LOMA CW3)", "Checkweigher (CW3)", "machine", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type.code));
    EXPECT_EQ(c.type.short_label, c.short_label);
    EXPECT_EQ(c.type.long_label, c.long_label);
    EXPECT_EQ(c.type.log_label, c.log_label);
    std::vector<CommandConfig> commands = c.type.commands();
    ASSERT_EQ(commands.size(), c.commands);
    EXPECT_EQ(commands.front().Name, c.first_command);
    EXPECT_FALSE(c.type.checksum_default);
    EXPECT_EQ(c.type.checksum_settable, c.checksum_settable);
    EXPECT_EQ(c.type.default_port, linetally::kDefaultDevicePort);
    EXPECT_EQ(c.type.PortOrDefault(0), linetally::kDefaultDevicePort);
    EXPECT_EQ(c.type.PortOrDefault(-5), linetally::kDefaultDevicePort);
    EXPECT_EQ(c.type.PortOrDefault(10011), 10011);
  }
  EXPECT_EQ(MadeUpDeviceType().PortOrDefault(0), linetally::testing::kMadeUpDefaultPort);
}

// command -> field -> type, from a type's command set.
using FieldTables = std::map<std::string, std::map<std::string, FieldType>, std::less<>>;

FieldTables TablesOf(const DeviceType& type) {
  FieldTables tables;
  for (const CommandConfig& command : type.commands()) {
    std::map<std::string, FieldType>& fields = tables[command.Name];
    if (command.FieldSpecs == nullptr) continue;
    for (const FieldSpec& spec : *command.FieldSpecs) fields[spec.Name] = spec.Type;
  }
  return tables;
}

// Expects `field` in `command`'s table; `numeric`: as an integer or real.
void ExpectField(const FieldTables& tables, std::string_view command, std::string_view field, bool numeric) {
  SCOPED_TRACE(std::string(command) + "." + std::string(field));
  auto fields = tables.find(command);
  ASSERT_NE(fields, tables.end()) << "no such command";
  auto it = fields->second.find(std::string(field));
  ASSERT_NE(it, fields->second.end()) << "no such field";
  if (numeric) {
    EXPECT_TRUE(it->second == FieldTypeInteger || it->second == FieldTypeReal);
  }
}

TEST(DeviceTypeTest, EveryNamedFieldIsOneTheCommandSetAnswers) {
  for (const DeviceType* type : {&IQ4DeviceType(), &CW3DeviceType(), &MadeUpDeviceType()}) {
    SCOPED_TRACE(std::string(type->code));
    const FieldTables tables = TablesOf(*type);
    for (const ValueTableCommand& command : type->value_table) {
      ASSERT_TRUE(tables.contains(command.command)) << command.command;
      for (const ValueTableField& field : command.fields) ExpectField(tables, command.command, field.key, false);
    }
    const ChartFields& chart = type->chart;
    ExpectField(tables, chart.point_command, chart.value, true);
    ExpectField(tables, chart.point_command, chart.reject_counter, true);
    if (!chart.average.empty()) ExpectField(tables, chart.point_command, chart.average, true);
    EXPECT_EQ(chart.limits_command.empty(), chart.limits.empty());
    for (std::string_view limit : chart.limits) ExpectField(tables, chart.limits_command, limit, true);

    const ReportFields& report = type->report;
    EXPECT_EQ(type->commands().front().Name, report.poll_command);
    ExpectField(tables, report.counters_command, report.accepted.field, true);
    ExpectField(tables, report.counters_command, report.rejected.field, true);
    for (const ReportFigure& range : report.ranges) ExpectField(tables, report.counters_command, range.field, true);
    if (!report.highest.key.empty()) ExpectField(tables, report.counters_command, report.highest.field, true);
    if (!report.reject_log_command.empty()) {
      ASSERT_TRUE(tables.contains(report.reject_log_command));
      EXPECT_TRUE(tables.find(report.reject_log_command)->second.empty()) << "a reject log is read by position";
      EXPECT_GT(report.reject_log_record_fields, 0);
    }
    // Products are listed from some command's answers. (Batch codes too,
    // where the type has them: an IQ4 has none, and lists them only from a
    // session of an unknown code that answered as a CW3.)
    bool product = false;
    for (const auto& [command, fields] : tables) product = product || fields.contains(std::string(report.product_field));
    EXPECT_TRUE(product);
  }
}

TEST(DeviceTypeTest, ExportColumnsFollowTheCommandTables) {
  struct Case {
    const DeviceType& type;
    size_t columns;
    std::string_view first, last;  // "command.field"
  };
  const Case cases[] = {
      {IQ4DeviceType(), 36, "general.head_type", "general.current_resultant"},
      {CW3DeviceType(), 11 + 16 + 31 + 46, "machine.machine_type", "last_batch.avg_resultant_good"},
      {MadeUpDeviceType(), 7, "status.product_name", "limits.high_density"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type.code));
    std::vector<ExportColumn> columns = c.type.ExportColumns();
    ASSERT_EQ(columns.size(), c.columns);
    EXPECT_EQ(columns.front().command + "." + columns.front().field, c.first);
    EXPECT_EQ(columns.back().command + "." + columns.back().field, c.last);
  }
  // Numeric: integer and real fields, not text, date or time.
  std::vector<ExportColumn> cw3 = CW3DeviceType().ExportColumns();
  std::map<std::string, bool> numeric;
  for (const ExportColumn& column : cw3) numeric[column.command + "." + column.field] = column.numeric;
  EXPECT_TRUE(numeric.at("current_stats.mean_weight"));
  EXPECT_TRUE(numeric.at("machine.lane"));
  EXPECT_FALSE(numeric.at("machine.date"));
  EXPECT_FALSE(numeric.at("current_stats.start_time"));
  EXPECT_FALSE(numeric.at("product_settings.product_name"));
}

}  // namespace
}  // namespace lomadata
