// openBrowser shows the dashboard in the user's default browser once at
// start: the platform's URL opener (xdg-open, open, or the Windows shell's
// URL handler) is started without waiting and ended after 5 seconds if it
// still runs. A failure is silent (a debug record only).
//
// The environment variable BROWSER overrides the opener: unset, the platform
// opener is used; set to "none" or to the empty text, nothing is started;
// any other value names the program that is started with the URL as its one
// argument. Tests and headless machines set it so that no browser appears.
//
// Thread-safe.

#ifndef LINETALLY_CMD_LINETALLY_BROWSER_H_
#define LINETALLY_CMD_LINETALLY_BROWSER_H_

#include <optional>
#include <string>
#include <vector>

namespace linetally::shell {

// The command that opens `url`, given the BROWSER variable (nullopt when
// unset). Empty when nothing is to be started.
std::vector<std::string> BrowserCommand(const std::string& url,
                                        const std::optional<std::string>& browser_env);

void openBrowser(const std::string& url);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_BROWSER_H_
