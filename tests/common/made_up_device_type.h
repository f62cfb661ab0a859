// A device type the program does not have, for tests that show a new type
// needs nothing but its descriptor and its command table: "xr1", an
// imagined X-ray inspector answering "Status?" and "Limits?". MadeUpDeviceType
// registers it on first use (one registration per test program).
// Thread-safe: the first call registers under a static initialiser.

#ifndef LINETALLY_TESTS_COMMON_MADE_UP_DEVICE_TYPE_H_
#define LINETALLY_TESTS_COMMON_MADE_UP_DEVICE_TYPE_H_

#include <gtest/gtest.h>

#include <vector>

#include "plugins/lomadata/commands.h"
#include "plugins/lomadata/device_type.h"

namespace linetally::testing {

// Its default port differs from the built-in types' so that tests see
// which one a port of 0 became.
inline constexpr int kMadeUpDefaultPort = 10020;

inline std::vector<lomadata::CommandConfig> MadeUpCommands() {
  static const std::vector<lomadata::FieldSpec> k_status_fields = {
      {"product_name", lomadata::FieldTypeText}, {"batch_code", lomadata::FieldTypeText},
      {"passed", lomadata::FieldTypeInteger},    {"rejected", lomadata::FieldTypeInteger},
      {"density", lomadata::FieldTypeReal},
  };
  static const std::vector<lomadata::FieldSpec> k_limits_fields = {
      {"low_density", lomadata::FieldTypeReal},
      {"high_density", lomadata::FieldTypeReal},
  };
  auto command = [](const char* name, const char* text, const char* prefix,
                    const std::vector<lomadata::FieldSpec>* fields) {
    lomadata::CommandConfig config;
    config.Name = name;
    config.Command = text;
    config.ResponsePrefix = prefix;
    config.FieldSpecs = fields;
    return config;
  };
  // "images" has no field table: its answers are kept by position.
  return {command("status", "Status?", "status=", &k_status_fields),
          command("limits", "Limits?", "limits=", &k_limits_fields),
          command("images", "Images?", "images=", nullptr)};
}

inline const lomadata::DeviceType& MadeUpDeviceType() {
  static const lomadata::DeviceType type{
      .code = "xr1",
      .short_label = "X-ray Inspector",
      .long_label = "X-ray Inspector (XR1)",
      .log_label = "X-ray Inspector (XR1)",
      .commands = MadeUpCommands,
      .default_port = kMadeUpDefaultPort,
      .checksum_default = false,
      .checksum_settable = false,
      .value_table = {{"status", {{"density", "Density"}, {"rejected", "Rejected"}}}},
      .chart = {.point_command = "status",
                .value = "density",
                .average = "",
                .reject_counter = "rejected",
                .limits_command = "limits",
                .limits = {"low_density", "high_density"}},
      .report = {.poll_command = "status",
                 .product_field = "product_name",
                 .batch_field = "batch_code",
                 .counters_command = "status",
                 .accepted = {"passed", "passed"},
                 .rejected = {"rejected", "rejected"},
                 .rejects_per_1000 = true,
                 .ranges = {{"density", "density"}},
                 .highest = {"highest_density", "density"},
                 .reject_log_command = "",
                 .reject_log_record_fields = 0,
                 .reject_log_headings = {},
                 .header = {{"limits", "low_density", "Low density limit"},
                            {"limits", "high_density", "High density limit"}}},
      .verification = lomadata::TestPieceChecks(),
  };
  static const bool registered = [] {
    linetally::Status status = lomadata::RegisterDeviceType(&type);
    EXPECT_TRUE(status) << status.error().message();
    return status.has_value();
  }();
  (void)registered;
  return type;
}

}  // namespace linetally::testing

#endif  // LINETALLY_TESTS_COMMON_MADE_UP_DEVICE_TYPE_H_
