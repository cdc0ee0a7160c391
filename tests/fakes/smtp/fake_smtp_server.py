#!/usr/bin/python3
"""Loopback SMTP server for the notifier's tests, built on aiosmtpd.

Listens on 127.0.0.1 on a port the OS picks and prints {"port": N} on one line once it
accepts connections. Every connection's traffic (as the server saw it after any TLS layer,
with a flag telling whether TLS was up) and every accepted message goes to events.jsonl in
the --out folder; each message's raw bytes also go to msg-<n>.eml there. The server ends
when its standard input closes or on SIGTERM.

Modes: "implicit" (TLS from the first byte), "starttls" (plain, STARTTLS offered, AUTH only
after it), "plain" (no TLS at all: STARTTLS is never offered).
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.events = open(os.path.join(out_dir, "events.jsonl"), "a", encoding="utf-8")
        self.next_conn = 0
        self.next_msg = 0

    def write(self, **event):
        self.events.write(json.dumps(event, ensure_ascii=True) + "\n")
        self.events.flush()


def mailboxes(header):
    """[display name, address] of each mailbox an address header names, decoded."""
    return [[a.display_name, a.addr_spec] for a in header.addresses] if header is not None else None


class Handler:
    def __init__(self, recorder, refuse_rcpt, garble_rcpt, stall_data):
        self.recorder = recorder
        self.refuse_rcpt = refuse_rcpt
        self.garble_rcpt = garble_rcpt
        self.stall_data = stall_data

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse_rcpt:
            return "550 5.1.1 No such user here"
        if address in self.garble_rcpt:
            return "Recipient? Fine by me"  # no reply code: not SMTP at all
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.stall_data:
            # Takes the message and never answers: the client's own wait must give up.
            await asyncio.sleep(3600)
        rec = self.recorder
        rec.next_msg += 1
        name = "msg-%d.eml" % rec.next_msg
        raw = envelope.original_content
        with open(os.path.join(rec.out_dir, name), "wb") as f:
            f.write(raw)
        # An independent reading of the message: Python's own MIME parser decodes encoded
        # words and the transfer encoding, so the tests compare texts, not our encoder.
        parsed = email.message_from_bytes(raw, policy=email.policy.default)
        body = parsed.get_body(preferencelist=("plain",))
        rec.write(
            conn=getattr(server, "conn_id", 0),
            event="message",
            file=name,
            mail_from=envelope.mail_from,
            rcpt_tos=list(envelope.rcpt_tos),
            header_names=[k for k, _ in parsed.items()],
            subject=str(parsed["Subject"]),
            sender=str(parsed["From"]),
            to=str(parsed["To"]),
            from_mailboxes=mailboxes(parsed["From"]),
            to_mailboxes=mailboxes(parsed["To"]),
            content_type=parsed.get_content_type(),
            charset=parsed.get_content_charset(),
            body=body.get_content() if body is not None else None,
            login=getattr(server, "login_name", None),
        )
        return "250 2.0.0 Message accepted"


class RecordingSMTP(SMTP):
    """Records what arrives on the connection, and whether TLS carried it."""

    def __init__(self, *args, recorder, implicit_tls, **kwargs):
        super().__init__(*args, **kwargs)
        self.recorder = recorder
        self.implicit_tls = implicit_tls
        # Made when the TCP connection is accepted, before any TLS handshake.
        recorder.next_conn += 1
        self.conn_id = recorder.next_conn
        self.login_name = None
        recorder.write(conn=self.conn_id, event="accept")

    def connection_made(self, transport):
        # Under implicit TLS this comes only once the handshake has succeeded.
        if self.transport is None:
            self.recorder.write(conn=self.conn_id, event="connect")
        super().connection_made(transport)

    def data_received(self, data):
        tls = self.implicit_tls or self._tls_protocol is not None
        self.recorder.write(conn=self.conn_id, event="data", tls=tls,
                            text=data.decode("utf-8", errors="replace"))
        super().data_received(data)

    def connection_lost(self, error):
        self.recorder.write(conn=self.conn_id, event="close")
        super().connection_lost(error)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["implicit", "starttls", "plain"], required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--refuse-rcpt", action="append", default=[])
    ap.add_argument("--garble-rcpt", action="append", default=[])
    ap.add_argument("--stall-data", action="store_true")
    ap.add_argument("--offer-auth", action="append", default=[],
                    help="the only AUTH mechanisms offered (default: PLAIN and LOGIN)")
    args = ap.parse_args()

    recorder = Recorder(args.out)
    handler = Handler(recorder, set(args.refuse_rcpt), set(args.garble_rcpt), args.stall_data)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        if ok:
            server.login_name = auth_data.login.decode()
        # handled=False: aiosmtpd then answers 535 itself; handled=True would leave the
        # client waiting for a reply that never comes.
        return AuthResult(success=ok, handled=False)

    tls_context = None
    if args.mode != "plain":
        tls_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls_context.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return RecordingSMTP(
            handler,
            recorder=recorder,
            implicit_tls=args.mode == "implicit",
            hostname="fake-smtp.test",
            tls_context=tls_context if args.mode == "starttls" else None,
            # Over implicit TLS the session is encrypted although aiosmtpd cannot tell; the
            # plain server offers AUTH in the clear, as a stripped STARTTLS would, so that a
            # client falling back to a clear login shows up in the record.
            auth_require_tls=args.mode == "starttls",
            auth_required=True,
            authenticator=authenticator,
            auth_exclude_mechanism=[m for m in ("PLAIN", "LOGIN") if args.offer_auth and m not in args.offer_auth],
            loop=loop,
        )

    server = loop.run_until_complete(loop.create_server(
        factory, host="127.0.0.1", port=0,
        ssl=tls_context if args.mode == "implicit" else None))
    port = server.sockets[0].getsockname()[1]

    stop = loop.create_future()

    def request_stop():
        if not stop.done():
            stop.set_result(None)

    loop.add_signal_handler(signal.SIGTERM, request_stop)
    loop.add_reader(sys.stdin.fileno(), lambda: request_stop() if not os.read(sys.stdin.fileno(), 4096) else None)

    print(json.dumps({"port": port}), flush=True)
    loop.run_until_complete(stop)
    server.close()
    loop.run_until_complete(server.wait_closed())
    loop.close()


if __name__ == "__main__":
    main()
