"""Odd input to sign-in and deep links: links by the thousand, huge ones, bytes
that are not UTF-8, D-Bus calls of the wrong types, and redeem answers of every
shape and size. Each gets its one line or its error reply; the program goes on,
the pending flow survives, and a last good callback still completes it."""

import json
import sys

from e2e import Checks, Desktop, StandIn, wait_for
from sign_in_support import (APP_ID, APP_OBJECT, IGNORED_LINK, NO_FLOW, NOT_REDEEMED, REDEEM_PATH, SIGN_IN,
                             TICKET, SignIn, auth_host, callback, cookie_of, query)

checks = Checks()
check = checks.check
LONG_WAIT = 120


def count(sign_in, line, since):
    return sum(1 for seen in sign_in.lines(since) if seen == line)


def wait_for_count(sign_in, line, since, wanted, timeout=LONG_WAIT):
    def probe():
        sign_in.alive()
        return count(sign_in, line, since) >= wanted or None
    wait_for(f"{wanted} lines {line!r}", probe, timeout)


def many_links(sign_in):
    since = len(sign_in.lines())
    links = [f"velmora-desktop://x/{n}" if n % 2 else f"not a url {n}" for n in range(3000)]
    sign_in.open_links(*links)
    sign_in.open_links("velmora-desktop://auth/callback?code=" + "a" * (4 << 20))
    status = sign_in.second_launch(*(f"velmora-desktop://y/{n}" for n in range(2000)), name="many-args")
    check(status == 0, f"a second launch with 2000 links exited with {status}")
    wait_for_count(sign_in, IGNORED_LINK, since, 5001)
    check(sign_in.lines(since) == [IGNORED_LINK] * 5001, f"unexpected lines: {set(sign_in.lines(since))}")


def odd_bytes(sign_in):
    since = len(sign_in.lines())
    odd = ["velmora-desktop://auth/callback?code=" + "a" * 63 + "\udcff",
           "velmora-desktop://\udcc3\udca9/callback?code=" + "a" * 64,
           "velmora-desktop://auth/callback?code=" + "a" * (120 << 10),
           "velmora-desktop://auth/callback?code=%00" + "a" * 63]
    status = sign_in.second_launch(*odd, "\udcff\udcfe", name="odd-bytes")
    check(status == 0, f"a second launch with odd bytes exited with {status}")
    wait_for_count(sign_in, IGNORED_LINK, since, len(odd))
    check(sign_in.lines(since) == [IGNORED_LINK] * len(odd), f"odd bytes: {sign_in.lines(since)}")


def wrong_types(sign_in):
    from gi.repository import GLib
    since = len(sign_in.lines())
    for interface, signature, args in [
        ("org.freedesktop.Application", "(s)", (callback("a" * 64),)),
        ("org.freedesktop.Application", "(aia{sv})", ([1, 2], {})),
        ("org.freedesktop.Application", "(asa{sv}i)", ([callback("a" * 64)], {}, 1)),
        ("org.freedesktop.Application", None, ()),
        ("org.gtk.Application", "(aisa{sv})", ([1], "", {})),
    ]:
        try:
            sign_in.desktop.dbus_call(APP_ID, APP_OBJECT, interface, "Open", signature, args)
            check(False, f"Open{signature} was accepted")
        except GLib.Error as error:
            check("InvalidArgs" in str(error) or "UnknownMethod" in str(error), f"Open{signature}: {error}")
    # GApplication's own interface opens links too; they are routed like any other.
    sign_in.desktop.dbus_call(APP_ID, APP_OBJECT, "org.gtk.Application", "Open", "(assa{sv})",
                              (["velmora-desktop://gtk"], "", {}))
    sign_in.wait_for_line(IGNORED_LINK, since)
    check(sign_in.lines(since) == [IGNORED_LINK], f"calls of the wrong types wrote {sign_in.lines(since)}")


def redeem_answers(sign_in):
    """With a flow pending, callbacks meet answers of every shape; none ends it."""
    answers = [
        "x" * (4 << 20),
        "[" * 600000,
        json.dumps({"data": {"sessionTicket": TICKET}}) * 2,
        '{"data":{"sessionTicket":"' + TICKET + '\u0000"}}',
        json.dumps({"data": {"sessionTicket": {"value": TICKET}}}),
        json.dumps({"data": [TICKET, TICKET]}),
        "",
        json.dumps({"data": {"sessionTicket": "g" * 64}}),
    ]
    redeems = len(sign_in.redeems())
    for body in answers:
        sign_in.service.route(REDEEM_PATH, host=auth_host(), method="POST", times=1, body=body,
                              content_type="application/json")
        since = len(sign_in.lines())
        sign_in.open_links(callback("c" * 64))
        redeems += 1

        def logged():
            sign_in.alive()
            return next((line for line in sign_in.lines(since) if line.startswith(NOT_REDEEMED)), None)
        line = wait_for(f"the redeem failure for a body of {len(body)} bytes", logged, timeout=LONG_WAIT)
        check(len(line) < 600, f"a redeem failure line of {len(line)} characters")
    # The array forms of the answer complete the flow that outlived all that.
    sign_in.service.route(REDEEM_PATH, host=auth_host(), method="POST", times=1, body=json.dumps([[TICKET]]))
    loads = sign_in.loads()
    sign_in.open_links(callback("d" * 64))
    session = sign_in.wait_for_session(1, timeout=LONG_WAIT)
    check(query(session["target"]) == {"ticket": TICKET}, f"hand-off page {session['target']}")
    verifier = json.loads(sign_in.redeems()[-1]["body"])["code_verifier"]
    check(cookie_of(session) == [verifier], f"the hand-off page's cookies: {session['headers']}")
    sign_in.loaded(SIGN_IN, after=loads)
    return verifier


with StandIn() as service, Desktop(speech=None) as desktop:
    sign_in = SignIn(service, desktop)
    answer = sign_in.begin("google")
    check(answer["ok"], f"google: {answer}")
    many_links(sign_in)
    odd_bytes(sign_in)
    wrong_types(sign_in)
    verifier = redeem_answers(sign_in)
    since = len(sign_in.lines())
    sign_in.open_links(callback("e" * 64))
    sign_in.wait_for_line(NO_FLOW, since)
    seen = "\n".join(sign_in.lines() + desktop.opened_urls() + [r["target"] for r in service.requests()])
    check(verifier not in seen, "the verifier appeared in a URL or a log line")
    status = sign_in.program.stop()
    check(status == 0, f"the program exited with {status}")

sys.exit(checks.finish("odd links and answers get their lines; the program and the flow survive"))
