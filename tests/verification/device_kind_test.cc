// The verification record takes what a check tests and where the device's
// figures are from the device type's descriptor alone: the built-in types,
// a type registered later, and a code no type has.

#include "internal/verification/device_kind.h"

#include <gtest/gtest.h>

#include "internal/verification/evidence.h"
#include "tests/common/made_up_device_type.h"

namespace linetally::verification {
namespace {

TEST(DeviceKindTest, FromTheDescriptor) {
  testing::MadeUpDeviceType();  // "xr1", registered
  struct Case {
    const char* code;
    std::optional<CheckKind> kind;
    const char* counters;
    const char* accepted;
    const char* rejected;
  };
  const Case cases[] = {
      {"iq4", CheckKind::kTestPieces, "general", "accept_count", "reject_count"},
      {"cw3", CheckKind::kTestWeight, "current_stats", "packs_accepted", "packs_rejected_total"},
      {"xr1", CheckKind::kTestPieces, "status", "passed", "rejected"},
      {"IQ4", std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckKindFor(c.code), c.kind) << c.code;
    EvidenceFields fields = EvidenceFor(c.code);
    EXPECT_EQ(fields.counter_command, c.counters) << c.code;
    EXPECT_EQ(fields.accept_field, c.accepted) << c.code;
    EXPECT_EQ(fields.reject_field, c.rejected) << c.code;
  }
  EXPECT_EQ(RunningBatchFields("cw3").command, "current_stats");
  EXPECT_EQ(CompletedBatchFields("cw3").accepted, "total_accept_count");
  EXPECT_EQ(RunningBatchFields("iq4").command, "");

  // A reading of the registered type comes from its own counters answer.
  ReadingTracker tracker("xr1");
  storage::Event e;
  e.Timestamp = Time{1782327440, 0, 0};
  e.Command = "status";
  e.Success = true;
  e.Data = {{"passed", "120"}, {"rejected", "4"}};
  std::string line;
  storage::EventLineView view;
  storage::ViewEvent(e, &line, &view);
  ASSERT_TRUE(tracker.Add(view, e.Timestamp));
  EXPECT_EQ(tracker.latest()->accept_count, "120");
  EXPECT_EQ(tracker.latest()->reject_count, "4");
}

}  // namespace
}  // namespace linetally::verification
