/*
 * Builds the start-up banner text and writes it to standard error. FormatStartupBanner takes the
 * terminal choice as an argument, so both forms can be produced without a console.
 * printStartupBanner supplies that choice from isTerminal, so escape sequences reach only an
 * interactive console.
 */
#include "cmd/linetally/banner.h"

#include "internal/base/platform.h"

namespace linetally::shell {
namespace {

constexpr const char* kBold = "\033[1m";
constexpr const char* kAccent = "\033[38;2;217;119;87m";  // the dashboard's accent colour
constexpr const char* kUnderline = "\033[4m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kReset = "\033[0m";

// Operating-system command 8: a terminal hyperlink to `target` showing `text`.
std::string hyperlink(const std::string& target, const std::string& text) {
  // The link opens with ESC ] 8 ;; and the target, ends each sequence with ESC \, and closes with
  // an empty target so later output is not linked; terminals without support show only `text`.
  return "\033]8;;" + target + "\033\\" + text + "\033]8;;\033\\";
}

}  // namespace

bool isTerminal() { return platform::StderrIsTerminal(); }

std::string FormatStartupBanner(const std::string& dashboard_url, const std::string& state_dir,
                                bool terminal) {
  // The plain form has two unstyled lines, so redirected output holds no escape sequences.
  if (!terminal) {
    return "Tessaline Reader running at " + dashboard_url + "\n" + "Data kept in " + state_dir +
           "\n";
  }
  std::string out;
  out += "\n";
  // Each styled segment ends in kReset so its attributes do not run into the next line.
  out += std::string("  ") + kBold + kAccent + "Tessaline Reader" + kReset + "\n";
  out += "\n";
  out += std::string("  Dashboard:  ") + kBold + kUnderline +
         hyperlink(dashboard_url, dashboard_url) + kReset + "\n";
  out += "  Data:       " + state_dir + "\n";
  out += "\n";
  out += std::string("  ") + kDim + "Press Ctrl+C to stop." + kReset + "\n";
  out += "\n";
  return out;
}

void printStartupBanner(const std::string& dashboard_url, const std::string& state_dir) {
  platform::WriteStderr(FormatStartupBanner(dashboard_url, state_dir, isTerminal()));
}

}  // namespace linetally::shell
