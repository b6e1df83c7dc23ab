"""The verifier cookie of the sign-in hand-off as WebKit keeps it, written by
the program's own cookie layer (cookie_probe): HttpOnly, Secure, for the
hand-off page's path only, for 60 seconds; pages never read it, and it goes
with no request but an https one for the hand-off page."""

import json
import os
import sys

from e2e import Checks, Desktop, StandIn, app_host, scaled
from sign_in_support import COOKIE, SESSION_PATH, cookie_of

checks = Checks()
check = checks.check

VERIFIER = "dGhlLXZlcmlmaWVyLW9mLXRoZS1oYW5kLW9mZi0xMjM"
OTHER_PATH = "/api/auth/native-handoff/other"
# A cookie the page can read on the same path: the page does see cookies.
VISIBLE = "vl-visible=1"
PAGE = "<!doctype html><title>hand-off</title>"

with StandIn(plain_http=True) as service, Desktop(speech=None) as desktop:
    for path in (SESSION_PATH, OTHER_PATH):
        service.route(path, host=app_host(), body=PAGE, content_type="text/html; charset=utf-8",
                      cookies=[f"{VISIBLE}; Path={SESSION_PATH}"] if path == SESSION_PATH else [])
    urls = [f"https://{app_host()}{SESSION_PATH}", f"https://{app_host()}{SESSION_PATH}",
            f"https://{app_host()}{OTHER_PATH}", f"http://{app_host()}{SESSION_PATH}"]
    probe = desktop.start_program(os.environ["VELMORA_E2E_PROGRAM"], [VERIFIER, *urls], name="cookie-probe")
    status = probe.wait(scaled(90))
    check(status == 0, f"the probe exited with {status}")
    lines = [json.loads(line) for line in probe.stdout_lines() if line.startswith("{")]
    check(lines and lines[-1] == {"kind": "done"}, f"the probe did not finish: {lines}")

    stored = next((line for line in lines if line["kind"] == "stored"), None)
    check(stored and stored["error"] is None, f"the cookie was not stored: {stored}")
    kept = [line for line in lines if line["kind"] == "cookie" and line["name"] == COOKIE]
    check(len(kept) == 1, f"the store holds {kept}")
    if stored and len(kept) == 1:
        cookie = kept[0]
        check(cookie["value"] == VERIFIER, f"value {cookie['value']!r}")
        check(cookie["domain"] == app_host(), f"domain {cookie['domain']!r}")
        check(cookie["path"] == SESSION_PATH, f"path {cookie['path']!r}")
        check(cookie["secure"] is True, "not Secure")
        check(cookie["http_only"] is True, "not HttpOnly")
        # Max-Age 60: its expiry lies 60 s after the write, whole seconds rounded either way.
        expires = cookie["expires"]
        check(expires is not None and stored["asked_at"] + 59 <= expires <= stored["stored_at"] + 61,
              f"expires at {expires}, written between {stored['asked_at']} and {stored['stored_at']}")

    pages = [line for line in lines if line["kind"] == "page"]
    check(len(pages) == len(urls), f"pages: {pages}")
    for page in pages:
        check("error" not in page, f"{page['url']} did not load: {page}")
        check(COOKIE not in page.get("document_cookie", ""), f"{page['url']} read {page}")
    # The first load set the visible cookie; the second shows the page can read it.
    check(len(pages) > 1 and VISIBLE in pages[1].get("document_cookie", ""),
          f"the page could not read even the visible cookie: {pages[1:2]}")

    def sent(scheme, path):
        return [cookie_of(r) for r in service.requests(host=app_host(), path=path) if r["scheme"] == scheme]
    check(sent("https", SESSION_PATH) == [[VERIFIER], [VERIFIER]],
          f"the hand-off page was asked with {sent('https', SESSION_PATH)}")
    check(sent("https", OTHER_PATH) == [[]], f"another path was asked with {sent('https', OTHER_PATH)}")
    check(sent("http", SESSION_PATH) == [[]], f"plain http was asked with {sent('http', SESSION_PATH)}")

sys.exit(checks.finish("the hand-off cookie is HttpOnly, Secure, for its path and 60 s"))
