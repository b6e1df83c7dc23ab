"""Native sign-in end to end: the sign-in page starts Google, single sign-on and
e-mailed-link sign-ins; the callback comes back by a second launch, by
org.freedesktop.Application.Open and by the first launch's arguments; the
stand-in, playing the sign-in service, redeems the code for a ticket, and the
main window opens the hand-off page with the verifier cookie. Failed redeems
leave the flow pending for the next callback."""

import json
import sys

from e2e import Checks, Desktop, StandIn, app_host, version, wait_for
from sign_in_support import (IGNORED_LINK, MAGIC_LINK_PATH, NO_FLOW, NOT_REDEEMED, REDEEM_PATH, SIGN_IN, SignIn,
                             auth_host, callback, cookie_of, envelope, query, s256)

checks = Checks()
check = checks.check

CODES = iter(f"{n:064x}" for n in range(1, 1000))
DROPPED = "[navigation] dropped a https link opened too soon after the last"


def begin_browser(sign_in, provider, email=...) -> str:
    """Starts a browser sign-in and answers the authorize URL the URL handler was
    given. An open within a second of the last is dropped by the program (the
    flow is stored all the same): then the sign-in is started again."""
    while True:
        since = len(sign_in.lines())
        opened = len(sign_in.desktop.opened_urls())
        answer = sign_in.begin(provider, email)
        check(answer == {"token": answer["token"], "ok": True, "value": None}, f"{provider}: answered {answer}")
        name = {"google": "Google", "sso": "Sso"}[provider]
        sign_in.wait_for_line(f"[native-auth] opened {name} sign-in in the system browser", since)
        if DROPPED not in sign_in.lines(since):
            return wait_for("the authorize URL", lambda: sign_in.desktop.opened_urls()[opened:][:1] or None)[0]


def redeemed(sign_in, count, verifier_challenge, code, via):
    """The count-th redeem carried code and a verifier whose S256 is the challenge;
    the hand-off page was then asked for with that verifier as its cookie."""
    redeem = sign_in.wait_for_redeem(count)
    body = redeem["body"]
    check(list(json.loads(body)) == ["code_verifier", "handoff_code"] and '", "' not in body,
          f"{via}: the redeem body is not compact JSON in key order: {body}")
    sent = json.loads(body)
    headers = {name.lower(): value for name, value in redeem["headers"]}
    check(headers.get("user-agent") == f"VelmoraDesktop/{version()}", f"{via}: User-Agent {headers.get('user-agent')}")
    check(headers.get("content-type") == "application/json", f"{via}: Content-Type {headers.get('content-type')}")
    check(sent["handoff_code"] == code, f"{via}: redeemed {sent['handoff_code']}, expected {code}")
    verifier = sent["code_verifier"]
    check(len(verifier) == 43 and s256(verifier) == verifier_challenge,
          f"{via}: the verifier {verifier!r} does not answer the challenge {verifier_challenge}")
    return verifier


def handed_off(sign_in, count, verifier, via, loads):
    """The count-th hand-off page request came with the verifier cookie, and the
    sign-in page loaded again after the first `loads` loads."""
    session = sign_in.wait_for_session(count)
    check(query(session["target"]) == {"ticket": "0123456789abcdef" * 4}, f"{via}: hand-off page {session['target']}")
    check(cookie_of(session) == [verifier], f"{via}: the hand-off page came with cookies {session['headers']}")
    wait_for(f"{via}: the main window on screen", sign_in.mapped)
    sign_in.loaded(SIGN_IN, after=loads)


def browser_sign_ins(sign_in):
    # Google, the callback by a second launch with a switch before the link.
    url = begin_browser(sign_in, "google", "not an address")
    check(url.startswith(f"https://{auth_host()}/oauth/google/authorize?client=desktop&native_callback_url="
                         "velmora-desktop%3A%2F%2Fauth%2Fcallback&code_challenge="), f"google: {url}")
    pairs = query(url)
    check(list(pairs) == ["client", "native_callback_url", "code_challenge", "code_challenge_method"],
          f"google: pairs {list(pairs)}")
    code = next(CODES)
    since, loads = len(sign_in.lines()), sign_in.loads()
    status = sign_in.second_launch("--new-window", callback(code), "velmora-desktop")
    check(status == 0, f"the second launch exited with {status}")
    verifier = redeemed(sign_in, 1, pairs["code_challenge"], code, "second launch")
    handed_off(sign_in, 1, verifier, "second launch", loads)
    check(sign_in.lines(since) == [], f"second launch: the program wrote {sign_in.lines(since)}")
    verifiers = [verifier]

    # Single sign-on, the callback by org.freedesktop.Application.Open while
    # the main window is hidden in the tray.
    sign_in.hide_main_window()
    url = begin_browser(sign_in, "sso", "  ann@example.com ")
    pairs = query(url)
    check(url.startswith(f"https://{auth_host()}/sso/authorize?") and pairs.get("email") == "ann@example.com"
          and list(pairs)[2] == "email", f"sso: {url}")
    code, loads = next(CODES), sign_in.loads()
    sign_in.open_links(callback(code))
    verifiers.append(redeemed(sign_in, 2, pairs["code_challenge"], code, "Open"))
    handed_off(sign_in, 2, verifiers[-1], "Open", loads)
    return verifiers


def emailed_link_with_failed_redeems(sign_in):
    since = len(sign_in.lines())
    answer = sign_in.begin("email", "\tann@example.com")
    check(answer["ok"] and answer["value"] is None, f"email: answered {answer}")
    sign_in.wait_for_line("[native-auth] requested an emailed sign-in link", since)
    posts = sign_in.service.requests(host=auth_host(), path=MAGIC_LINK_PATH)
    check(len(posts) == 1, f"magic-link requests: {posts}")
    body = json.loads(posts[0]["body"])
    check(list(body) == ["client", "code_challenge", "code_challenge_method", "email", "native_callback_url"]
          and body["email"] == "ann@example.com" and body["client"] == "desktop"
          and body["native_callback_url"] == "velmora-desktop://auth/callback", f"magic-link body {body}")

    failures = [
        (dict(status=302, headers={"Location": f"https://{app_host()}/elsewhere"}, body=envelope()),
         "auth-service answered 302 Found"),
        (dict(status=500, body="down"), "auth-service answered 500 Internal Server Error"),
        (dict(status=200, body="<html>not json</html>"), "unexpected response body: "),
        (dict(status=200, body=json.dumps({"data": {}})), "unexpected response body: "),
        (dict(status=200, body=envelope("0123")), "auth-service returned a malformed session ticket"),
        (dict(status=200, body=envelope(), delay=25), "request failed: "),
    ]
    redeems = len(sign_in.redeems())
    for options, expected in failures:
        sign_in.service.route(REDEEM_PATH, host=auth_host(), method="POST", times=1, **options)
        since = len(sign_in.lines())
        sign_in.open_links(callback(next(CODES)))
        redeems += 1
        sign_in.wait_for_redeem(redeems)

        def logged():
            sign_in.alive()
            return next((line for line in sign_in.lines(since) if line.startswith(NOT_REDEEMED)), None)
        line = wait_for(f"the redeem failure {expected!r}", logged, timeout=60)
        check(line.startswith(NOT_REDEEMED + expected), f"logged {line!r}, expected {expected!r}")
    check(not sign_in.service.requests(host=app_host(), path="/elsewhere"), "a redeem redirect was followed")

    # The flow outlived every failure: one more callback completes it.
    code, loads = next(CODES), sign_in.loads()
    sign_in.open_links(callback(code))
    verifier = redeemed(sign_in, redeems + 1, body["code_challenge"], code, "emailed link")
    handed_off(sign_in, 3, verifier, "emailed link", loads)
    return verifier


def odd_links(sign_in):
    """Links outside the sign-in callback are ignored with one line each; a
    well-formed callback with no flow left still brings the window forward."""
    sign_in.hide_main_window()
    since = len(sign_in.lines())
    sign_in.second_launch("velmora-desktop://auth/callback?code=zz", "VELMORA-DESKTOP://auth/callback")
    sign_in.open_links(f"velmora-desktop://Auth/callback?code={next(CODES)}",
                       f"velmora-desktop://auth/callback/?code={next(CODES)}",
                       f"velmora-desktop://auth/callback?code={next(CODES)}#", callback(next(CODES)))
    sign_in.wait_for_line(NO_FLOW, since)
    check(sign_in.lines(since) == [IGNORED_LINK] * 4 + [NO_FLOW], f"odd links: {sign_in.lines(since)}")
    wait_for("the main window on screen", sign_in.mapped)


def refused_requests(sign_in):
    for provider, email, error in [
        ("Google", ..., 'unknown sign-in provider "Google"'),
        ("sso", "   ", "an email address is required for SSO sign-in"),
        ("email", None, "an email address is required for email sign-in"),
    ]:
        answer = sign_in.begin(provider, email)
        check(answer["ok"] is False and answer["error"] == error, f"{provider}: answered {answer}")
    sign_in.service.route(MAGIC_LINK_PATH, host=auth_host(), method="POST", status=503, body="busy", times=1)
    answer = sign_in.begin("email", "ann@example.com")
    check(answer["ok"] is False and answer["error"] == "auth-service answered 503 Service Unavailable",
          f"email with the service down: answered {answer}")


def launched_by_links(service, desktop):
    sign_in = SignIn(service, desktop, args=["velmora-desktop://auth/callback?code=0", callback(next(CODES))],
                     name="launched-by-link")
    sign_in.wait_for_line(NO_FLOW)
    lines = [line for line in sign_in.lines() if line.startswith("[deep-link]") or line.startswith("[native-auth]")]
    check(lines == [IGNORED_LINK, NO_FLOW], f"launch links: {lines}")
    sign_in.program.stop()


with StandIn() as service, Desktop(speech=None) as desktop:
    sign_in = SignIn(service, desktop)
    verifiers = browser_sign_ins(sign_in)
    verifiers.append(emailed_link_with_failed_redeems(sign_in))
    odd_links(sign_in)
    refused_requests(sign_in)
    desktop.screenshot("after the sign-ins", sign_in.window)
    check(len(set(verifiers)) == 3, f"verifiers were reused: {verifiers}")
    seen = "\n".join(sign_in.lines() + desktop.opened_urls()
                     + [r["target"] for r in service.requests()])
    check(not any(v in seen for v in verifiers), "a verifier appeared in a URL or a log line")
    status = sign_in.program.stop()
    check(status == 0, f"the program exited with {status}")
    launched_by_links(service, desktop)

sys.exit(checks.finish("sign-ins complete through deep links; failures leave the flow pending"))
