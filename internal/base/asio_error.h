// Boost.Asio's errors in the program's words, one helper for every socket
// user (the HTTP server, the device link, the simulator): causes are lower
// case, as the socket layer of the system words them ("end of file",
// "i/o timeout", "connection refused"), and keep a code callers can compare
// with std::errc. Boost's headers stay in the .cc file. Thread-safe.

#ifndef LINETALLY_INTERNAL_BASE_ASIO_ERROR_H_
#define LINETALLY_INTERNAL_BASE_ASIO_ERROR_H_

#include <string>
#include <system_error>

namespace boost::system {
class error_code;
}

namespace linetally {

// The error as the base layer names it: a portable condition where there is
// one ("address already in use" from EADDRINUSE or WSAEADDRINUSE), else the
// system's own code, whose text the platform layer gives.
std::error_code AsioErrorCode(const boost::system::error_code& ec);

// The cause's text: "end of file" for a peer that closed, "i/o timeout" for
// a timed-out operation, else the text of AsioErrorCode(ec).
std::string AsioErrorText(const boost::system::error_code& ec);

}  // namespace linetally

#endif  // LINETALLY_INTERNAL_BASE_ASIO_ERROR_H_
