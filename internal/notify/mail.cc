/*
 * Turns an alarm's subject and text into a mail message. MailItem packs both into one string, with
 * the subject first and kept to one line. ComposeMail splits that string at the first newline and
 * writes the headers: date, addresses, subject, Message-ID and MIME. The body goes as 7bit when it
 * is plain ASCII, otherwise as base64 in 76-character lines.
 */
#include "internal/notify/mail.h"

namespace linetally::notify {
namespace {

// Lines of a base64 body: the 76 characters mail allows.
constexpr size_t kBase64LineChars = 76;

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Padded base64: one leftover byte gives two digits and "==", and two leftover bytes give three
// digits and "=", so "M" becomes "TQ==".
std::string base64(std::string_view data) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                       uint8_t(data[i + 2]);
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (i < data.size()) {
    uint32_t n = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) n |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < data.size() ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The text with CRLF line ends (a lone CR or LF made one).
std::string crlfLines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A CR followed by LF is kept as one line end, so "a\rb\n" becomes "a\r\nb\r\n"; an empty
      // text becomes "\r\n" through the final check.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// "Tue, 15 Dec 2026 17:03:04 +0000".
std::string mailDate(const Time& t) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = t.seconds / 86400;
  int64_t second = t.seconds % 86400;
  // Division truncates toward zero, so a time before the epoch moves back one day and gets a
  // non-negative second of the day.
  if (second < 0) {
    second += 86400;
    --days;
  }
  const CivilDate date = CivilDateFromDays(days);
  // Day 0 of the epoch is a Thursday, which sets the table's order; the double modulo keeps
  // negative days in range, so day -1 gives index 6, "Wed".
  std::string out = kDays[((days % 7) + 7) % 7];
  out += ", " + std::to_string(date.day) + " " + kMonths[date.month - 1] + " " +
         std::to_string(date.year) + " ";
  AppendClockTime(&out, second);
  out += " +0000";
  return out;
}

}  // namespace

std::string MailItem(std::string_view subject, std::string_view text) {
  std::string item;
  // Control characters become spaces, so the subject never holds the newline that ComposeMail
  // splits on.
  for (unsigned char c : subject) item += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
  item += '\n';
  item += text;
  return item;
}

std::string ComposeMail(const MailSettings& settings, std::string_view item, const Time& date,
                        uint64_t number) {
  const size_t split = item.find('\n');
  const std::string_view subject = item.substr(0, split);
  // An item with no newline gives the whole string as the subject and an empty text.
  const std::string_view text =
      split == std::string_view::npos ? std::string_view() : item.substr(split + 1);
  std::string out = "Date: " + mailDate(date) + "\r\n";
  out += "From: " + settings.from + "\r\n";
  out += "To: ";
  for (size_t i = 0; i < settings.to.size(); ++i) out += (i == 0 ? "" : ", ") + settings.to[i];
  out += "\r\n";
  out += "Subject: ";
  // A non-ASCII subject is sent as a UTF-8 base64 encoded word.
  out += isAscii(subject) ? std::string(subject) : "=?UTF-8?B?" + base64(subject) + "?=";
  out += "\r\n";
  // The ID joins the date's seconds and nanoseconds with the caller's number, then adds the From
  // address's part starting at '@'.
  out += "Message-ID: <" + std::to_string(date.seconds) + "." + std::to_string(date.nanos) + "." +
         std::to_string(number) + ".linetally" + settings.from.substr(settings.from.find('@')) +
         ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  if (isAscii(text)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += crlfLines(text);
    return out;
  }
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  // Line ends are made CRLF before encoding, so the decoded body carries them too.
  const std::string encoded = base64(crlfLines(text));
  for (size_t at = 0; at < encoded.size(); at += kBase64LineChars) {
    out += encoded.substr(at, kBase64LineChars) + "\r\n";
  }
  return out;
}

}  // namespace linetally::notify
