// The verification record's part of a session's report: the report's pass
// over the event file feeds a ChecksReport too, and its object is added to
// the report as the member "verification". Thread-safe functions.

#ifndef LINETALLY_INTERNAL_HANDLERS_CHECKS_REPORT_HOOK_H_
#define LINETALLY_INTERNAL_HANDLERS_CHECKS_REPORT_HOOK_H_

#include <memory>
#include <string>

#include "internal/sessions/registry.h"
#include "internal/verification/checks_report.h"

namespace linetally::handlers {

// The checks part for `record`, whose event file is at `event_file`; the
// record of checks is read beside it.
std::unique_ptr<verification::ChecksReport> NewChecksReport(const sessions::DeviceRecord& record,
                                                            const std::string& event_file);

// `report` (one JSON object) with "verification" added as its last member.
std::string WithChecks(std::string report, verification::ChecksReport* checks);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_CHECKS_REPORT_HOOK_H_
