"""The sign-in service is reached only over a verified connection: a
certificate for another host, or one from an authority the system does not
trust, ends the magic-link request and the redeem before anything is sent.
A magic-link request is decided on its status alone, whatever its body does
afterwards; a refused redeem is a refusal, however its body ends."""

import sys
import threading

from e2e import Checks, Desktop, Response, StandIn, scaled, wait_for
from sign_in_support import (MAGIC_LINK_PATH, NO_FLOW, NOT_REDEEMED, REDEEM_PATH, SESSION_PATH, SIGN_IN, SignIn,
                             auth_host, callback)

checks = Checks()
check = checks.check

CODES = iter(f"{n:064x}" for n in range(1, 1000))
BAD_CERTIFICATES = ("wrong-host", "untrusted-ca")
REQUESTED = "[native-auth] requested an emailed sign-in link"


def redeem_failure(sign_in, since):
    def logged():
        sign_in.alive()
        return next((line for line in sign_in.lines(since) if line.startswith(NOT_REDEEMED)), None)
    return wait_for("a redeem failure", logged, timeout=60)


# libcurl judges the host name after the handshake and then just closes the
# connection; only an authority it does not trust is refused in the handshake.
def refused_handshake(service, kind, before):
    if kind == "untrusted-ca":
        wait_for("the refused handshake", lambda: len(service.tls_errors()) > before or None)


def magic_links_over_bad_certificates(sign_in, service):
    for kind in BAD_CERTIFICATES:
        service.present_certificate(kind, host=auth_host())
        before = len(service.tls_errors())
        answer = sign_in.begin("email", "ann@example.com")
        check(not answer["ok"] and answer["error"].startswith("request failed: "), f"{kind}: answered {answer}")
        refused_handshake(service, kind, before)
    service.present_certificate("trusted", host=auth_host())
    check(service.requests(host=auth_host()) == [], f"the sign-in service was asked: {service.requests()}")
    # Nothing was stored: a callback finds no flow.
    since = len(sign_in.lines())
    sign_in.open_links(callback(next(CODES)))
    sign_in.wait_for_line(NO_FLOW, since)


def magic_links_decided_on_status(sign_in, service):
    released = threading.Event()

    def stalled():
        yield b'{"sent":'
        released.wait(scaled(120))

    answers = {
        "stalls": lambda request: Response(200, stalled(), content_type="application/json"),
        "breaks off": lambda request: Response(202, b'{"sent":', {"Content-Length": "4096"},
                                               content_type="application/json", close=True),
    }
    try:
        for name, handler in answers.items():
            service.route(MAGIC_LINK_PATH, host=auth_host(), method="POST", handler=handler, times=1)
            since, redeems = len(sign_in.lines()), len(sign_in.redeems())
            answer = sign_in.begin("email", "ann@example.com")
            check(answer["ok"] and answer["value"] is None, f"an answer that {name}: {answer}")
            check(REQUESTED in sign_in.lines(since), f"an answer that {name}: {sign_in.lines(since)}")
            # The flow is kept: its callback completes the sign-in.
            sessions, loads = len(service.requests(path=SESSION_PATH)), sign_in.loads()
            sign_in.open_links(callback(next(CODES)))
            sign_in.wait_for_redeem(redeems + 1)
            sign_in.wait_for_session(sessions + 1)
            sign_in.loaded(SIGN_IN, after=loads)
    finally:
        released.set()


def redeems(sign_in, service):
    answer = sign_in.begin("email", "ann@example.com")
    check(answer["ok"], f"email: {answer}")

    service.route(REDEEM_PATH, host=auth_host(), method="POST", times=1,
                  handler=lambda request: Response(503, b"down", {"Content-Length": "4096"}, close=True))
    since, count = len(sign_in.lines()), len(sign_in.redeems())
    sign_in.open_links(callback(next(CODES)))
    sign_in.wait_for_redeem(count + 1)
    line = redeem_failure(sign_in, since)
    check(line == NOT_REDEEMED + "auth-service answered 503 Service Unavailable",
          f"a refusal whose body broke off: {line!r}")

    for kind in BAD_CERTIFICATES:
        service.present_certificate(kind, host=auth_host())
        before, count, since = len(service.tls_errors()), len(sign_in.redeems()), len(sign_in.lines())
        sign_in.open_links(callback(next(CODES)))
        line = redeem_failure(sign_in, since)
        check(line.startswith(NOT_REDEEMED + "request failed: "), f"{kind}: {line!r}")
        refused_handshake(service, kind, before)
        check(len(sign_in.redeems()) == count, f"{kind}: the redeem request reached the service")
    service.present_certificate("trusted", host=auth_host())

    # The flow outlived all that.
    sessions = len(service.requests(path=SESSION_PATH))
    sign_in.open_links(callback(next(CODES)))
    sign_in.wait_for_session(sessions + 1)


with StandIn() as service, Desktop(speech=None) as desktop:
    sign_in = SignIn(service, desktop)
    magic_links_over_bad_certificates(sign_in, service)
    magic_links_decided_on_status(sign_in, service)
    redeems(sign_in, service)
    status = sign_in.program.stop()
    check(status == 0, f"the program exited with {status}")

sys.exit(checks.finish("bad certificates stop every sign-in request; answers are decided on their status"))
