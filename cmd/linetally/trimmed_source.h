// TrimmedSource drops what only a reader of the page's source needs from a
// script or style sheet before it is sent: whole-line comments, indentation
// and blank lines. The page is plain modules with no build step, commented
// for its maintainers; a phone on the line's Wi-Fi should not download the
// comments. Code is never changed: what goes is indentation and comments.
//
// Scripts (.js): a line whose first non-blank characters are "//" goes, and
// so does a comment at the end of a line when nothing before its "//" could
// open a string or a regular expression (no quote and no slash); otherwise
// the line keeps it. The page's scripts have no template literal that spans
// lines, so no line of a string can be taken for a comment.
// Style sheets (.css): a comment that starts a line goes, up to its "*/".
// Markup (.html): only indentation and blank lines go; the page's markup
// has no element whose text keeps its white space across lines (<pre>, a
// filled <textarea>).
// Other files are returned as they are.
//
// A pure function, safe from any thread.

#ifndef LINETALLY_CMD_LINETALLY_TRIMMED_SOURCE_H_
#define LINETALLY_CMD_LINETALLY_TRIMMED_SOURCE_H_

#include <string>
#include <string_view>

namespace linetally::shell {

std::string TrimmedSource(std::string_view name, std::string_view content);

}  // namespace linetally::shell

#endif  // LINETALLY_CMD_LINETALLY_TRIMMED_SOURCE_H_
