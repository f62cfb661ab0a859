/*
 * Turns the values of a simulated device into the text of its answer fields. Reals go through
 * snprintf with a fixed count of decimals, and integers through to_string. Dates and times are
 * read from local calendar fields, which localTime gets from the platform layer.
 */
#include "tools/lomasim/field_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "internal/base/platform.h"

namespace linetally::lomasim {
namespace {

// Goes through time_t, so any fraction of a second is dropped before the calendar fields are
// taken.
std::tm localTime(std::chrono::system_clock::time_point when) {
  return platform::LocalTime(std::chrono::system_clock::to_time_t(when));
}

}  // namespace

std::string FormatReal(double value, int decimals) {
  // A device never sends nan or inf; a division by an empty count must not
  // produce one either.
  if (!std::isfinite(value)) value = 0;
  char text[64];
  // With 2 decimals, 3.14159 becomes "3.14", and a nan becomes "0.00".
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

std::string FormatInteger(int64_t value) { return std::to_string(value); }

std::string FormatDate(std::chrono::system_clock::time_point when) {
  std::tm parts = localTime(when);
  char text[32];
  // tm_mon counts from 0 and tm_year from 1900, so month 0 prints as "01".
  std::snprintf(text, sizeof(text), "%02d/%02d/%04d", parts.tm_mday, parts.tm_mon + 1,
                parts.tm_year + 1900);
  return text;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  std::tm parts = localTime(when);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace linetally::lomasim
