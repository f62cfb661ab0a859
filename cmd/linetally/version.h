// The two texts fixed when the program is built: Version, the short git
// revision of the source ("1a2b3c4"), and BuildTime, the build instant in
// RFC 3339 UTC. A build outside a git checkout has "dev" and "unknown".
// Constant; thread-safe.

#ifndef LINETALLY_CMD_LINETALLY_VERSION_H_
#define LINETALLY_CMD_LINETALLY_VERSION_H_

namespace linetally::shell {

const char* Version();
const char* BuildTime();

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_VERSION_H_
