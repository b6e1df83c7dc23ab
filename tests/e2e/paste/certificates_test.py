"""The transcript is fetched only over a verified connection: when the
program meets a certificate for another host, or one from an authority the
system does not trust, the paste answers "could not verify dictation" and the
transcript endpoint is never asked; the gate stays armed, and with the right
certificate the same arming pastes."""

import sys

from e2e import app_host, wait_for
from paste_support import (EARLIER, GOOD, LIMIT, PASTED, Checks, Desktop, Dictation, StandIn, Target, arm, paste,
                           refused, serve_transcripts, sign_in, transcript_requests)

checks = Checks()
check = checks.check

with StandIn() as service, Desktop() as desktop:
    serve_transcripts(service)
    app = Dictation(service, desktop)
    target = Target(desktop, app, "--text", EARLIER, name="text-target")
    sign_in(service, app)
    arm(app, target)

    # Only the program's own connections meet the bad certificate: the page
    # goes on talking to the stand-in through WebKit.
    for kind in ("wrong-host", "untrusted-ca"):
        service.present_certificate(kind, host=app_host(), pid=app.program.pid)
        before = len(service.tls_errors())
        got = paste(app, GOOD)
        check(got == refused("unverified", "could not verify dictation"), f"{kind}: {got}")
        # libcurl judges the host name after the handshake and then just closes the
        # connection; only an authority it does not trust is refused in the handshake.
        if kind == "untrusted-ca":
            wait_for(f"{kind}: the refused handshake", lambda: len(service.tls_errors()) > before, LIMIT)
        check(not transcript_requests(service), f"{kind}: the transcript endpoint was asked")
    service.present_certificate("trusted", host=app_host(), pid=app.program.pid)

    got = paste(app, GOOD)
    check(got == {"ok": True, "value": {"characters": len(PASTED)}}, f"with the right certificate: {got}")
    wait_for("the pasted text", lambda: target.text() == PASTED, LIMIT)

sys.exit(checks.finish("the transcript is fetched only from a peer with a valid certificate"))
