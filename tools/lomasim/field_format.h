// Text forms of the values a LOMA device puts in its answer fields: reals
// with a fixed number of decimals, dates as dd/mm/yyyy and times as
// hh:mm:ss in the local zone. Thread-safe.

#ifndef LINETALLY_TOOLS_LOMASIM_FIELD_FORMAT_H_
#define LINETALLY_TOOLS_LOMASIM_FIELD_FORMAT_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace linetally::lomasim {

std::string FormatReal(double value, int decimals);
std::string FormatInteger(int64_t value);
std::string FormatDate(std::chrono::system_clock::time_point when);  // "27/01/2026"
std::string FormatTime(std::chrono::system_clock::time_point when);  // "14:30:45"

}  // namespace linetally::lomasim

#endif  // LINETALLY_TOOLS_LOMASIM_FIELD_FORMAT_H_
