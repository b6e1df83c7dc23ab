"""The main window's navigation policy, driven from app pages of the stand-in:
what is handed to the system's URL handler, what is blocked with its log line,
what loads, what is sent back to "/go", the one-a-second limit on external
opens, and new windows that are never made."""

import sys
import time

from e2e import Checks, Desktop, StandIn, app_host, app_origin, wait_for
from shell_support import STARTUP, PageDriver, navigation_lines, process_windows

checks = Checks()
check = checks.check

SECONDARY_HOST = "www.velmora.io"
PAYMENT_SCRIPT_HOST = "js.stripe.com"
# The program allows one external open a second; cases keep clear of it.
OPEN_SPACING = 1.15
# Tries at two opens within the program's second, for a machine too busy to make them.
TOO_SOON_ATTEMPTS = 5

# (what, how the page starts it, URL); each reaches the URL handler as it is.
EXTERNAL = [
    ("a clicked mail link", "click", "mailto:someone@example.com?subject=Hello"),
    ("a clicked link to another https host", "click", "https://example.com/x?y=1"),
    ("a script navigation to another https host", "assign", "https://example.com/assigned"),
]

# (URL, the scheme named in the log line); each is cancelled, logged once, never opened.
BLOCKED = [
    ("http://app.velmora.io/plain", "http"),
    ("https://app.velmora.io:8443/port", "https"),
    ("https://user@app.velmora.io/user", "https"),
    ("https://:secret@app.velmora.io/password", "https"),
    ("about:config", "about"),
    ("about:blank#top", "about"),
    ("data:text/html,<p>data</p>", "data"),
]

# (URL asked for, the URL of the document that then loads).
ALLOWED = [
    (f"{app_origin()}/other?q=1", f"{app_origin()}/other?q=1"),
    (f"{app_origin()}:443/default-port", f"{app_origin()}/default-port"),
]


class Session:
    def __init__(self, service, desktop, driver, program, window_id):
        self.service = service
        self.desktop = desktop
        self.driver = driver
        self.program = program
        self.window_id = window_id
        self.last_open = 0.0

    def stderr_mark(self) -> int:
        return len(self.program.stderr_lines())

    def opened_mark(self) -> int:
        return len(self.desktop.opened_urls())

    def new_opened(self, mark: int) -> list[str]:
        return self.desktop.opened_urls()[mark:]

    def keep_clear_of_limit(self):
        wait = self.last_open + OPEN_SPACING - time.monotonic()
        if wait > 0:
            time.sleep(wait)

    def wait_opened(self, mark: int, url: str) -> bool:
        try:
            wait_for(f"the URL handler to get {url}", lambda: url in self.new_opened(mark))
        except TimeoutError:
            return False
        self.last_open = time.monotonic()
        return True

    def start(self, how: str, url: str, target: str | None = None) -> dict | None:
        """Starts a navigation from the page: by script (assign), by a script click,
        or by a real click of the mouse (xdotool) on a link the page placed; for
        that one, answers the page's report of the click."""
        command = {"url": url} | ({"target": target} if target else {})
        if how in ("assign", "click"):
            self.driver.send(dict(command, do=how))
            return
        token = self.driver.send(dict(command, do="place"))
        placed = self.driver.reply("placed", token)
        window = self.desktop.window_info(self.window_id)
        # No --sync: it waits for a motion that never comes when the pointer is already there.
        self.desktop.xdotool("mousemove", str(window.x + round(placed["x"])),
                             str(window.y + round(placed["y"])), "click", "1")
        return self.driver.reply("clicked", token)

    def page_stayed(self, before: dict, since: float, lines: int, what: str):
        """Once the program has judged what the page started, the page is the same
        document at the same address, was not asked to unload, and asked the
        stand-in for nothing new."""
        self.driver.settle(self.program, lines)
        after = self.driver.ping()
        check(after["id"] == before["id"] and after["href"] == before["href"] and not after["leaving"],
              f"{what}: the page did not stay: it was {before}, now {after}")
        extra = [f"{r['method']} {r['host']}{r['target']}" for r in self.driver.page_requests_since(since)]
        check(not extra, f"{what}: the stand-in saw requests after it: {extra}")


def external_links(s: Session):
    for what, how, url in EXTERNAL:
        s.keep_clear_of_limit()
        before, since, lines, opened = s.driver.ping(), time.time(), s.stderr_mark(), s.opened_mark()
        s.start("xdotool" if how == "click" else how, url)
        check(s.wait_opened(opened, url), f"{what}: the URL handler never got {url}: {s.new_opened(opened)}")
        s.page_stayed(before, since, lines, what)
        check(s.new_opened(opened) == [url], f"{what}: the URL handler got {s.new_opened(opened)}")
        check(not navigation_lines(s.program, lines), f"{what}: logged {navigation_lines(s.program, lines)}")


def blocked_navigations(s: Session):
    for url, scheme in BLOCKED:
        line = f"[navigation] blocked a {scheme} navigation"
        before, since, lines, opened = s.driver.ping(), time.time(), s.stderr_mark(), s.opened_mark()
        s.start("assign", url)
        s.page_stayed(before, since, lines, url)
        check(navigation_lines(s.program, lines) == [line],
              f"{url}: expected the one line {line!r}, got {navigation_lines(s.program, lines)}")
        check(not s.new_opened(opened), f"{url}: the URL handler got {s.new_opened(opened)}")


def allowed_loads(s: Session):
    for url, lands in ALLOWED:
        since, lines, opened = time.time(), s.stderr_mark(), s.opened_mark()
        s.start("assign", url)
        try:
            page = s.driver.loaded(lambda value: value["href"] == lands)
            check(s.driver.ping()["id"] == page["id"], f"{url}: another document followed {lands}")
        except TimeoutError:
            check(False, f"{url}: no document loaded at {lands}; the page is at {s.driver.ping()}")
        path = lands.removeprefix(app_origin()).split("?")[0]
        check(s.service.requests(host=app_host(), path=path), f"{url}: the stand-in never saw GET {path}")
        check(not navigation_lines(s.program, lines), f"{url}: logged {navigation_lines(s.program, lines)}")
        check(not s.new_opened(opened), f"{url}: the URL handler got {s.new_opened(opened)}")


def secondary_host_goes_back(s: Session):
    """An extra host may load as a document, but the program then opens it in
    the system's browser and sends the window back to "/go"."""
    s.keep_clear_of_limit()
    url = f"https://{SECONDARY_HOST}/"
    since, lines, opened = time.time(), s.stderr_mark(), s.opened_mark()
    s.start("xdotool", url)
    try:
        document = s.service.wait_for_request(host=SECONDARY_HOST, path="/", where=lambda r: r["time"] >= since)
        back = s.service.wait_for_request(host=app_host(), path="/go", where=lambda r: r["time"] >= since)
        check(document["time"] <= back["time"], "GET /go came before the secondary host's document")
        page = s.driver.loaded(lambda value: value["href"] == f"{app_origin()}/go")
        check(s.driver.ping()["id"] == page["id"], "the window did not end on /go")
    except TimeoutError as error:
        check(False, f"{url}: {error}")
    check(s.wait_opened(opened, url), f"{url}: the URL handler never got it: {s.new_opened(opened)}")
    check(s.new_opened(opened) == [url], f"{url}: the URL handler got {s.new_opened(opened)}")
    check(not navigation_lines(s.program, lines), f"{url}: logged {navigation_lines(s.program, lines)}")


def payment_frame_loads(s: Session):
    url = f"https://{PAYMENT_SCRIPT_HOST}/v3/frame"
    before, since, lines, opened = s.driver.ping(), time.time(), s.stderr_mark(), s.opened_mark()
    s.driver.send({"do": "frame", "url": url})
    try:
        frame = s.service.wait_for_request(host=PAYMENT_SCRIPT_HOST, path="/v3/frame",
                                           where=lambda r: r["time"] >= since)
        destination = {k.lower(): v for k, v in frame["headers"]}.get("sec-fetch-dest")
        check(destination == "iframe", f"the frame request was for a {destination}")
    except TimeoutError:
        check(False, f"the stand-in never saw the frame request {url}")
    s.driver.settle(s.program, lines)
    after = s.driver.ping()
    check(after["id"] == before["id"] and not after["leaving"],
          f"the top page did not stay with its frame: {before} then {after}")
    check(not s.service.requests(host=app_host(), path="/go") or
          all(r["time"] < since for r in s.service.requests(host=app_host(), path="/go")),
          "a frame of the payment host sent the window to /go")
    check(not navigation_lines(s.program, lines), f"the frame: logged {navigation_lines(s.program, lines)}")
    check(not s.new_opened(opened), f"the frame: the URL handler got {s.new_opened(opened)}")


def opens_too_soon(s: Session):
    first, second, third = (f"https://example.com/{n}" for n in ("first", "second", "third"))
    line = "[navigation] dropped a https link opened too soon after the last"
    what = "two opens 0.4 s apart"
    for attempt in range(1, TOO_SOON_ATTEMPTS + 1):
        s.keep_clear_of_limit()
        before, since, lines, opened = s.driver.ping(), time.time(), s.stderr_mark(), s.opened_mark()
        s.driver.send({"do": "assign", "url": first})
        s.driver.send({"do": "later", "ms": 400, "then": {"do": "assign", "url": second}})
        check(s.wait_opened(opened, first), f"the URL handler never got {first}")
        try:
            wait_for(f"the line {line!r} or the URL handler to get {second}",
                     lambda: line in s.program.stderr_lines()[lines:] or second in s.new_opened(opened))
        except TimeoutError:
            pass
        # An open the program let through proves a fault only if it came within a
        # second of the moment the test asked for the first.
        handed = [entry for entry in s.desktop.opened_url_entries()[opened:] if entry["url"] == second]
        if handed and handed[0]["time"] - since >= 1:
            print(f"{what}, try {attempt}: the machine took {handed[0]['time'] - since:.2f} s, "
                  "more than the program's second; again", flush=True)
            s.last_open = time.monotonic()
            continue
        s.page_stayed(before, since, lines, what)
        check(s.new_opened(opened) == [first], f"{what}: the URL handler got {s.new_opened(opened)}")
        check(navigation_lines(s.program, lines) == [line],
              f"{what}: expected the one line {line!r}, got {navigation_lines(s.program, lines)}")
        break
    else:
        check(False, f"{what}: in {TOO_SOON_ATTEMPTS} tries the second open never came within a second")
        return
    # The dropped one did not count: an open a second after the first goes through.
    s.keep_clear_of_limit()
    s.driver.send({"do": "assign", "url": third})
    check(s.wait_opened(opened, third), f"an open after a second was dropped too: {s.new_opened(opened)}")


def no_new_windows(s: Session):
    windows = set(process_windows(s.desktop, s.program.pid))
    # (what, how, URL, whether the URL reaches the URL handler). A script's
    # window.open needs no user's gesture to reach the program's policy: the
    # page opens a link after an await as often as from a click.
    cases = [("window.open of an https URL from a click", "opener", "https://example.com/a", True),
             ("a clicked target=_blank link", "_blank", "https://example.com/b", True),
             ("window.open of an http URL from a click", "opener", "http://example.com/c", False),
             ("window.open of an https URL without a gesture", "open", "https://example.com/d", True)]
    for what, how, url, handed_on in cases:
        s.keep_clear_of_limit()
        lines, opened = s.stderr_mark(), s.opened_mark()
        # window.open returns once the program was asked; the page reports after it.
        if how == "open":
            answer = s.driver.reply("opened", s.driver.send({"do": "open", "url": url}))
            check(answer["window"] is False, f"{what}: the page got a window object")
        else:
            clicked = s.start("xdotool", url, target=how)
            if how == "opener":
                check(clicked["window"] is False, f"{what}: the page got a window object")
        if handed_on:
            check(s.wait_opened(opened, url), f"{what}: the URL handler never got {url}")
            check(s.new_opened(opened) == [url], f"{what}: the URL handler got {s.new_opened(opened)}")
        elif handed_on is False:
            check(not s.new_opened(opened), f"{what}: the URL handler got {s.new_opened(opened)}")
        now = process_windows(s.desktop, s.program.pid)
        check(set(now) == windows, f"{what}: the program's windows changed: {sorted(now.values(), key=str)}")
        visible = [w.title for w in now.values() if w.mapped]
        check(visible == ["Velmora"], f"{what}: windows on screen: {visible}")
        check(not navigation_lines(s.program, lines), f"{what}: logged {navigation_lines(s.program, lines)}")


def main():
    hosts_pages = {SECONDARY_HOST: "<!doctype html><title>secondary</title><p>secondary host</p>",
                   PAYMENT_SCRIPT_HOST: "<!doctype html><title>frame</title><p>payment frame</p>"}
    with StandIn(fallback=hosts_pages) as service, Desktop() as desktop:
        driver = PageDriver(service)
        program = desktop.start_program()
        window = desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=STARTUP)
        driver.loaded(timeout=STARTUP)
        s = Session(service, desktop, driver, program, window.id)
        for step in (external_links, blocked_navigations, allowed_loads, payment_frame_loads,
                     secondary_host_goes_back, opens_too_soon, no_new_windows):
            began = time.monotonic()
            step(s)
            print(f"{step.__name__}: {time.monotonic() - began:.1f} s", flush=True)
        desktop.screenshot("main window at the end", window)
        check(program.running, f"the program exited with {program.returncode}")
        errors = service.reports("page-error") + service.reports("driver-error")
        check(not errors, f"the page reported errors: {errors}")
    return checks.finish("the navigation policy holds")


if __name__ == "__main__":
    sys.exit(main())
