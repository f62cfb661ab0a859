// CSV records as the downloads write them: fields separated by commas, each
// record ended by a single line feed. A field is quoted when it holds a comma,
// a double quote, a carriage return or a line feed, when it starts with a
// white-space character (any Unicode white space), or when it is exactly
// "\." ; inside quotes a double quote is doubled and line breaks stay as they
// are. The functions are pure and thread-safe.

#ifndef LINETALLY_INTERNAL_HANDLERS_CSV_WRITER_H_
#define LINETALLY_INTERNAL_HANDLERS_CSV_WRITER_H_

#include <string>
#include <string_view>

namespace linetally::handlers {

bool CsvFieldNeedsQuotes(std::string_view field);

// Appends `field`, quoted when the rule above requires.
void AppendCsvField(std::string* out, std::string_view field);

}  // namespace linetally::handlers

#endif  // LINETALLY_INTERNAL_HANDLERS_CSV_WRITER_H_
