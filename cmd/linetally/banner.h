// The console banner printed at start-up: eight styled lines naming the
// program, the dashboard link (a clickable terminal hyperlink), the state
// directory and the stop hint when standard error is a console; two plain
// lines (the dashboard, the state directory) otherwise, so that a log file
// gets no escape sequences.
//
// Thread-safe; the banner is meant to be printed once from the start-up
// thread.

#ifndef LINETALLY_CMD_LINETALLY_BANNER_H_
#define LINETALLY_CMD_LINETALLY_BANNER_H_

#include <string>
#include <string_view>

namespace linetally::shell {

// True when standard error is an interactive console.
bool isTerminal();

// The banner's text for `dashboard_url` and `state_dir`, styled or plain.
std::string FormatStartupBanner(const std::string& dashboard_url, const std::string& state_dir,
                                bool terminal);

// Writes the banner to standard error.
void printStartupBanner(const std::string& dashboard_url, const std::string& state_dir);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_BANNER_H_
