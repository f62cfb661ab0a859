/*
 * Converts Boost.Asio errors into the program's std::error_code and lower-case cause text, with
 * fixed phrases for end of file and timeouts.
 */
#include "internal/base/asio_error.h"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "internal/base/error.h"

namespace linetally {

std::error_code AsioErrorCode(const boost::system::error_code& ec) {
  const boost::system::error_condition condition = ec.default_error_condition();
  // A generic condition becomes a std::generic_category code, so Is(err, std::errc::...) matches
  // it.
  if (condition.category() == boost::system::generic_category()) {
    return std::error_code(condition.value(), std::generic_category());
  }
  return std::error_code(ec.value(), std::system_category());
}

std::string AsioErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "end of file";
  if (ec == boost::asio::error::timed_out) return "i/o timeout";
  return ErrorCodeText(AsioErrorCode(ec));
}

}  // namespace linetally
