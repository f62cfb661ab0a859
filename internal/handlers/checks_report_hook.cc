/*
 * Builds the ChecksReport for a session from the check record kept beside its event file, and
 * later splices that report's finished object into a session report as its "verification" member.
 */
#include "internal/handlers/checks_report_hook.h"

#include "internal/verification/check_file.h"

namespace linetally::handlers {

std::unique_ptr<verification::ChecksReport> NewChecksReport(const sessions::DeviceRecord& record,
                                                            const std::string& event_file) {
  verification::SessionRef session{.id = record.ID,
                                   .type = record.Type,
                                   .ip = record.IP,
                                   .connected_at = record.ConnectedAt,
                                   .check_file = verification::CheckFilePath(event_file)};
  // A closed session is judged as of its disconnect; an open one, which has no DisconnectedAt, as
  // of now.
  return std::make_unique<verification::ChecksReport>(
      session, verification::ReadCheckLog(session.check_file, session.id),
      record.DisconnectedAt.value_or(Time::Now()));
}

std::string WithChecks(std::string report, verification::ChecksReport* checks) {
  // An empty report, or one that does not end in '}', comes back unchanged and Finish is never
  // called.
  if (report.empty() || report.back() != '}') return report;
  report.pop_back();
  // After the brace is popped, a bare "{" (size 1) takes no comma before the member.
  report.append(report.size() > 1 ? ",\"verification\":" : "\"verification\":");
  report.append(checks->Finish());
  report.push_back('}');
  return report;
}

}  // namespace linetally::handlers
