"""Navigations to malformed, huge and oddly-schemed URLs from an app page: the
program lives through them all, logs at most one short line for each, and the
page can still be driven afterwards."""

import sys
import time

from e2e import Checks, Desktop, StandIn, app_origin, wait_for
from shell_support import STARTUP, PageDriver

checks = Checks()
check = checks.check

HUGE = 2 * 1024 * 1024
LONGEST_LINE = 300
# WebKit takes long over 2 MiB addresses on a busy machine, leaving a page at
# one longest of all (minutes); the window goes back to a short address after.
LONG_ADDRESS = 100_000
CASE_LIMIT = 120
LEAVING_LONG_ADDRESS_LIMIT = 600

# (URL, how many "a" to append, text after them). The page navigates by script
# (location.href); a URL it cannot parse throws there and never navigates.
NAVIGATIONS = [
    ("https://exa mple.com/", 0, ""),
    ("https://[::1/", 0, ""),
    ("https://999.999.999.999/", 0, ""),
    ("http://", 0, ""),
    ("https://xn--/", 0, ""),
    ("https://app.velmora.io%00/", 0, ""),
    ("https:example.com/no-slashes", 0, ""),
    ("//example.com/scheme-relative", 0, ""),
    ("https://app.velmora.io\\back\\slashes", 0, ""),
    ("HtTpS://App.Velmora.IO/Mixed-Case", 0, ""),
    ("https://%61pp.velmora.io/encoded-host", 0, ""),
    ("https://app.velmora.io./trailing-dot", 0, ""),
    ("https://app.velmora.io:0/", 0, ""),
    ("https://app.velmora.io:65535/", 0, ""),
    ("https://0x7f.1/", 0, ""),
    ("https://[::ffff:127.0.0.1]/", 0, ""),
    ("https://xn--ls8h.example/", 0, ""),
    ("https://", 100_000, ".example/long-host"),
    ("https://example.com/", 70_000, ""),
    ("data:text/html,", 0, "<script>alert(1)</script>"),
    ("javascript:void 0", 0, ""),
    ("blob:https://app.velmora.io/0000", 0, ""),
    ("file:///etc/passwd", 0, ""),
    ("ftp://example.com/x", 0, ""),
    ("ws://app.velmora.io/socket", 0, ""),
    ("wss://app.velmora.io/socket", 0, ""),
    ("view-source:https://app.velmora.io/", 0, ""),
    ("chrome://settings", 0, ""),
    ("intent://scan/#Intent;scheme=zxing;end", 0, ""),
    ("tel:+15550100", 0, ""),
    ("web+custom:payload", 0, ""),
    ("velmora-desktop://auth/callback?code=1", 0, ""),
    ("vl-dictation://localhost/dictation.html", 0, ""),
    ("about:srcdoc", 0, ""),
    ("about:blank?query", 0, ""),
    ("about:blank#", 0, ""),
    (f"{app_origin()}/en-us/signin#", HUGE, ""),
    ("https://example.com/?", HUGE, ""),
    ("http://example.com/?", HUGE, ""),
    ("mailto:someone@example.com?body=", HUGE, ""),
    ("data:text/plain,", HUGE, ""),
    ("https://user@app.velmora.io/?", HUGE, ""),
]
# Allowed, but the stand-in refuses a request line this long, so the window
# ends on WebKit's error page and the page can be driven no more: last.
HUGE_APP_QUERY = (f"{app_origin()}/?", HUGE, "")


def shown(url, pad, suffix):
    return url + (f"<{pad} x a>" if pad else "") + suffix


def lines_are_short(what, written):
    print(f"{what[:80]}: {[line[:120] for line in written]}", flush=True)
    check(len(written) <= 1, f"{what}: {len(written)} lines: {[line[:120] for line in written]}")
    longest = max(map(len, written), default=0)
    check(longest <= LONGEST_LINE, f"{what}: a line of {longest} characters")


def main():
    with StandIn() as service, Desktop() as desktop:
        driver = PageDriver(service)
        program = desktop.start_program()
        window = desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=STARTUP)
        driver.loaded(timeout=STARTUP)
        for url, pad, suffix in NAVIGATIONS:
            what = shown(url, pad, suffix)
            lines = len(program.stderr_lines())
            driver.send({"do": "assign", "url": url, "pad": pad, "suffix": suffix})
            written = driver.settle(program, lines, timeout=CASE_LIMIT)
            try:
                page = driver.ping(staying=True, timeout=CASE_LIMIT)
                check(page["href"].startswith(app_origin()), f"{what}: the window ended on {page['href']}")
                if page["length"] > LONG_ADDRESS:
                    known = {report["value"]["id"] for report in service.reports("loaded")}
                    driver.send({"do": "assign", "url": f"{app_origin()}/en-us/signin"})
                    driver.loaded(lambda value: value["id"] not in known, timeout=LEAVING_LONG_ADDRESS_LIMIT)
                    driver.ping(staying=True, timeout=CASE_LIMIT)
            except TimeoutError:
                check(False, f"{what}: the page no longer answers")
            lines_are_short(what, written)
            if not check(program.running, f"{what}: the program exited with {program.returncode}"):
                break

        # No page is left to mark the end of this one's lines; the program let
        # it through once the stand-in sees it.
        what, since = shown(*HUGE_APP_QUERY), time.time()
        lines = len(program.stderr_lines())
        url, pad, suffix = HUGE_APP_QUERY
        driver.send({"do": "assign", "url": url, "pad": pad, "suffix": suffix})
        try:
            service.wait_for_request(path="/", where=lambda r: r["time"] >= since and r["status"] == 414,
                                     timeout=CASE_LIMIT)
        except TimeoutError as error:
            check(False, f"{what}: {error}")
        written = program.stderr_lines()[lines:]
        lines_are_short(what, written)
        try:
            wait_for("the main window on screen", lambda: desktop.window_info(window.id).mapped)
        except TimeoutError:
            check(False, "the main window is gone from the screen")
        desktop.screenshot("main window at the end", window)
        check(program.running, f"the program exited with {program.returncode}")
        late = program.stderr_lines()[lines + len(written):]
        check(not late, f"{what}: lines written later: {[line[:120] for line in late]}")
    return checks.finish("odd URLs did no harm")


if __name__ == "__main__":
    sys.exit(main())
