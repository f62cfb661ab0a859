// The e-mail sender: each notification is one plain-text mail to the
// settings' recipients through the plant's relay, with libcurl's SMTP:
// STARTTLS required (a relay that does not offer it is a failure, nothing
// is sent in clear), the relay's certificate and host name verified (by the
// settings' CA file, else the system's authorities), the login's password
// never logged or shown, one attempt bounded by the settings'
// attempt_timeout (and the goodbye after a failed one by as long again).
// Without libcurl in the build it fails with "not built
// with notifications".
//
// A queued mail is its subject and its text, joined by MailItem; the sender
// writes the headers (date, sender, recipients) when it sends, so that a
// mail still queued when the recipients change goes to the new ones.
//
// Thread-safety: a sender is used by one thread at a time; the functions
// are pure.

#ifndef LINETALLY_INTERNAL_NOTIFY_MAIL_H_
#define LINETALLY_INTERNAL_NOTIFY_MAIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/notify/notifier.h"
#include "internal/notify/settings.h"

namespace linetally::notify {

// A queued mail: its subject (control characters made spaces) and text.
std::string MailItem(std::string_view subject, std::string_view text);

// The whole message of the queued mail `item` as sent on `date`: RFC 5322
// headers (a subject or text beyond ASCII encoded for 7-bit transport),
// CRLF line ends. `number` makes the Message-ID unique within the process.
std::string ComposeMail(const MailSettings& settings, std::string_view item, const Time& date,
                        uint64_t number);

Result<std::unique_ptr<Sender>> NewMailSender(const MailSettings& settings);

}  // namespace linetally::notify

#endif  // LINETALLY_INTERNAL_NOTIFY_MAIL_H_
