#!/usr/bin/python3
"""A local SMTP sink for the e-mail tests, on 127.0.0.1 and a port the OS picks.

    smtp_sink.py DIR MODE [USER PASSWORD]

Offers STARTTLS with DIR/server.pem and DIR/server.key and requires it before
anything else; with USER and PASSWORD it also requires that login. Each mail
taken is written to DIR/mail-N.eml: "MAIL FROM:", "RCPT TO:" lines, "ARRIVED:"
with the Unix time it was taken, a blank line, then the message as received. MODE:
    normal      takes every mail
    slow        answers DATA only after ten minutes (a relay that hangs)
    plain       offers no STARTTLS at all
Once listening it writes its port to DIR/port (through a temporary file, so
a reader never sees half of it) and runs until it is killed.
"""

import asyncio
import os
import ssl
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Sink:
    def __init__(self, directory, mode):
        self.directory = directory
        self.mode = mode
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.mode == "slow":
            await asyncio.sleep(600)
        self.count += 1
        path = os.path.join(self.directory, "mail-%d.eml" % self.count)
        head = "MAIL FROM: %s\n" % envelope.mail_from
        head += "".join("RCPT TO: %s\n" % r for r in envelope.rcpt_tos)
        head += "ARRIVED: %.6f\n" % time.time()
        with open(path + ".tmp", "wb") as f:
            f.write(head.encode() + b"\n" + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"


def main():
    directory, mode = sys.argv[1], sys.argv[2]
    user = sys.argv[3].encode() if len(sys.argv) > 3 else None
    password = sys.argv[4].encode() if len(sys.argv) > 4 else None

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login == user and auth_data.password == password
        # Not "handled": aiosmtpd then answers a refusal with 535 itself.
        return AuthResult(success=ok, handled=False)

    context = None
    if mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    handler = Sink(directory, mode)

    def factory():
        return SMTP(handler, hostname="sink.test", tls_context=context, require_starttls=context is not None,
                    authenticator=authenticate if user else None, auth_required=user is not None,
                    auth_require_tls=True)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0))
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write("%d\n" % port)
    os.rename(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    loop.run_forever()


if __name__ == "__main__":
    main()
