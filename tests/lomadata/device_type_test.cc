// The device-type descriptors: the lookup by code, the texts users see, and
// that every field a descriptor names is one its command set answers with,
// so that a renamed or mistyped field shows here and not as an empty chart.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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
    const DeviceType* found;   // FindDeviceType
    const DeviceType* polled;  // DeviceTypeFor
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
      {IQ4DeviceType(), "Metal Detector", "Metal Detector (LOMA IQ4)", "Metal Detector (IQ4)",
       "general", 2, false},
      {CW3DeviceType(), "Checkweigher", "Checkweigher (LOMA CW3)", "Checkweigher (CW3)", "machine",
       5, true},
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

FieldTables tablesOf(const DeviceType& type) {
  FieldTables tables;
  for (const CommandConfig& command : type.commands()) {
    std::map<std::string, FieldType>& fields = tables[command.Name];
    if (command.FieldSpecs == nullptr) continue;
    for (const FieldSpec& spec : *command.FieldSpecs) fields[spec.Name] = spec.Type;
  }
  return tables;
}

// Expects `field` in `command`'s table; `numeric`: as an integer or real.
void expectField(const FieldTables& tables, std::string_view command, std::string_view field,
                 bool numeric) {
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
    const FieldTables tables = tablesOf(*type);
    for (const ValueTableCommand& command : type->value_table) {
      ASSERT_TRUE(tables.contains(command.command)) << command.command;
      for (const ValueTableField& field : command.fields)
        expectField(tables, command.command, field.key, false);
    }
    const ChartFields& chart = type->chart;
    expectField(tables, chart.point_command, chart.value, true);
    expectField(tables, chart.point_command, chart.reject_counter, true);
    if (!chart.average.empty()) expectField(tables, chart.point_command, chart.average, true);
    EXPECT_EQ(chart.limits_command.empty(), chart.limits.empty());
    for (std::string_view limit : chart.limits)
      expectField(tables, chart.limits_command, limit, true);

    const ReportFields& report = type->report;
    EXPECT_EQ(type->commands().front().Name, report.poll_command);
    expectField(tables, report.counters_command, report.accepted.field, true);
    expectField(tables, report.counters_command, report.rejected.field, true);
    for (const ReportFigure& range : report.ranges)
      expectField(tables, report.counters_command, range.field, true);
    if (!report.highest.key.empty())
      expectField(tables, report.counters_command, report.highest.field, true);
    if (!report.reject_log_command.empty()) {
      ASSERT_TRUE(tables.contains(report.reject_log_command));
      EXPECT_TRUE(tables.find(report.reject_log_command)->second.empty())
          << "a reject log is read by position";
      EXPECT_GT(report.reject_log_record_fields, 0);
    }
    // Products are listed from some command's answers. (Batch codes too,
    // where the type has them: an IQ4 has none, and lists them only from a
    // session of an unknown code that answered as a CW3.)
    bool product = false;
    for (const auto& [command, fields] : tables)
      product = product || fields.contains(std::string(report.product_field));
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
  for (const ExportColumn& column : cw3)
    numeric[column.command + "." + column.field] = column.numeric;
  EXPECT_TRUE(numeric.at("current_stats.mean_weight"));
  EXPECT_TRUE(numeric.at("machine.lane"));
  EXPECT_FALSE(numeric.at("machine.date"));
  EXPECT_FALSE(numeric.at("current_stats.start_time"));
  EXPECT_FALSE(numeric.at("product_settings.product_name"));
}

// The page keeps its own copy of what it shows of each type (labels, port,
// the value table) in its devices module and the connect form; it must say
// what the descriptors say.
// Nothing when the file cannot be read.
std::optional<std::string> readSource(const std::string& path) {
  std::ifstream in(std::string(LINETALLY_SOURCE_DIR) + "/" + path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text between `open` (found after `from`) and the bracket that closes
// it, brackets of the same kind counted.
std::string blockAt(const std::string& text, size_t from, char open, char close) {
  size_t start = text.find(open, from);
  if (start == std::string::npos) return "";
  int depth = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == open) ++depth;
    if (text[i] == close && --depth == 0) return text.substr(start + 1, i - start - 1);
  }
  return "";
}

TEST(DeviceTypeTest, ThePageShowsWhatTheDescriptorsSay) {
  const std::optional<std::string> page_file = readSource("cmd/linetally/ui/index.html");
  if (!page_file) {
    // A cross build's tests may run where the source tree is not at the
    // path it was built from (Windows under wine).
    GTEST_SKIP() << "the page's sources are not readable at " << LINETALLY_SOURCE_DIR;
  }
  // The page's own device tables; a move of them must move this test along,
  // never make it skip.
  const std::optional<std::string> devices_file = readSource("cmd/linetally/ui/util.js");
  ASSERT_TRUE(devices_file) << "cmd/linetally/ui/util.js is missing";
  const std::string& devices = *devices_file;
  const std::string& page = *page_file;
  const size_t fields_at = devices.find("DEVICE_FIELDS = {");
  const size_t labels_at = devices.find("DEVICE_LABEL = {");
  ASSERT_NE(fields_at, std::string::npos);
  ASSERT_NE(labels_at, std::string::npos);
  const std::string fields = blockAt(devices, fields_at, '{', '}');
  const std::string labels = blockAt(devices, labels_at, '{', '}');
  const std::regex entry(R"(\{\s*key:\s*'([^']*)',\s*label:\s*'([^']*)'\s*\})");
  for (const DeviceType* type : {&IQ4DeviceType(), &CW3DeviceType()}) {
    const std::string code(type->code);
    SCOPED_TRACE(code);
    const size_t at = fields.find(code + ": {");
    ASSERT_NE(at, std::string::npos);
    const std::string block = blockAt(fields, at, '{', '}');
    std::smatch m;
    const std::regex label_and_port(R"(label:\s*'([^']*)',\s*port:\s*(\d+))");
    ASSERT_TRUE(std::regex_search(block, m, label_and_port));
    EXPECT_EQ(m[1].str(), type->short_label);
    EXPECT_EQ(std::stoi(m[2]), type->default_port);
    const std::string commands = blockAt(block, block.find("commands:"), '{', '}');
    const std::regex command_list(R"((\w+):\s*\[)");
    std::vector<std::string> page_commands;
    for (std::sregex_iterator it(commands.begin(), commands.end(), command_list), end; it != end;
         ++it) {
      page_commands.push_back((*it)[1]);
    }
    std::vector<std::string> descriptor_commands;
    for (const ValueTableCommand& command : type->value_table) {
      descriptor_commands.emplace_back(command.command);
      const std::string list =
          blockAt(commands, commands.find(std::string(command.command) + ":"), '[', ']');
      std::vector<std::pair<std::string, std::string>> page_fields, descriptor_fields;
      for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it) {
        page_fields.emplace_back((*it)[1], (*it)[2]);
      }
      for (const ValueTableField& field : command.fields)
        descriptor_fields.emplace_back(field.key, field.label);
      EXPECT_EQ(page_fields, descriptor_fields) << command.command;
    }
    EXPECT_EQ(page_commands, descriptor_commands);
    EXPECT_NE(labels.find(code + ": '" + std::string(type->long_label) + "'"), std::string::npos);
    EXPECT_NE(
        page.find("<option value=\"" + code + "\">" + std::string(type->long_label) + "</option>"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace lomadata
