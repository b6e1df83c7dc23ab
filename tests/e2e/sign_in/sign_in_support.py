"""What the sign-in tests share: the program on a desktop with its main window
on a driven sign-in page, the stand-in playing the sign-in service, and the
three ways a sign-in callback reaches the program."""

from __future__ import annotations

import base64
import hashlib
import itertools
import json
import queue
import re
import urllib.parse

from e2e import WAIT, Desktop, HarnessError, Response, StandIn, app_host, settings, wait_for

NEXT_PATH = "/e2e/next"
SIGN_IN = "/en-us/signin"
SESSION_PATH = "/api/auth/native-handoff/session"
REDEEM_PATH = "/native-handoff/redeem"
MAGIC_LINK_PATH = "/magic-link/request"
COOKIE = "__Secure-vl-native-verifier"
APP_ID = "velmora.desktop"
APP_OBJECT = "/velmora/desktop"
# A first page load on a loaded machine also waits for the web process to start.
STARTUP = 120

TICKET = "0123456789abcdef" * 4
IGNORED_LINK = "[deep-link] ignored a link outside the sign-in callback"
NO_FLOW = "[native-auth] ignored a sign-in callback with no flow in progress"
NOT_REDEEMED = "[native-auth] handoff could not be redeemed: "

# Every app page: it reports itself, then fetches commands and carries them out.
DRIVEN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Velmora</title>
<script src="/__harness.js"></script>
<script>
(function () {
  var id = Math.random().toString(36).slice(2);
  function report(key, value) { window.__report(key, value); }
  function begin(c) {
    window.__VELMORA__.invoke("begin_native_auth", c.args).then(
      function (value) { report("answer", {token: c.token, ok: true, value: value === undefined ? null : value}); },
      function (error) { report("answer", {token: c.token, ok: false, error: String(error && error.message || error)}); });
  }
  function poll() {
    fetch("NEXT", {cache: "no-store"}).then(function (r) { return r.json(); })
      .then(function (c) { if (c) begin(c); }).catch(function () {})
      .then(function () { setTimeout(poll, 40); });
  }
  report("loaded", {id: id, href: location.href});
  if (location.pathname === "SIGN_IN") poll();
})();
</script></head><body></body></html>
""".replace("NEXT", NEXT_PATH).replace("SIGN_IN", SIGN_IN)


def auth_host() -> str:
    return urllib.parse.urlsplit(settings()["native_sign_in_base"]).hostname


def s256(verifier: str) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


def callback(code: str) -> str:
    return f"velmora-desktop://auth/callback?code={code}"


def envelope(ticket: str = TICKET) -> str:
    return json.dumps({"data": {"sessionTicket": ticket}})


def query(url: str) -> dict[str, str]:
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True))


class SignIn:
    """The program started on a desktop, its main window on the sign-in page."""

    def __init__(self, service: StandIn, desktop: Desktop, args=(), name: str | None = None):
        self.service = service
        self.desktop = desktop
        self._commands: queue.Queue = queue.Queue()
        self._tokens = itertools.count(1)
        service.fallback(app_host(), DRIVEN_PAGE)
        service.route(NEXT_PATH, host=app_host(), handler=self._next)
        service.route(MAGIC_LINK_PATH, host=auth_host(), method="POST", json={"sent": True})
        service.route(REDEEM_PATH, host=auth_host(), method="POST", body=envelope(),
                      content_type="application/json")
        # The hosted service would start the session here; back to signing in.
        service.route(SESSION_PATH, host=app_host(), status=302, headers={"Location": SIGN_IN})
        self.program = desktop.start_program(args=args, name=name)
        self.window = desktop.wait_for_window(title="^Velmora$", pid=self.program.pid, timeout=STARTUP)
        self.page = self.loaded(SIGN_IN)

    def _next(self, request):
        try:
            command = self._commands.get_nowait()
        except queue.Empty:
            command = None
        return Response(200, json.dumps(command), {"Cache-Control": "no-store"}, content_type="application/json")

    def alive(self):
        errors = self.service.reports("page-error")
        if errors:
            raise HarnessError(f"the page failed: {errors[0]['value']}")
        if not self.program.running:
            raise HarnessError(f"the program ended with status {self.program.returncode}")

    def loaded(self, path: str, after: int = 0, timeout: float = STARTUP) -> dict:
        """The first page on path that reported its load after the first `after` loads."""
        def probe():
            self.alive()
            pages = [r["value"] for r in self.service.reports("loaded")][after:]
            return next((p for p in pages if urllib.parse.urlsplit(p["href"]).path == path), None)
        return wait_for(f"a page on {path} to load", probe, timeout)

    def loads(self) -> int:
        return len(self.service.reports("loaded"))

    def begin(self, provider, email=..., timeout: float = WAIT) -> dict:
        """begin_native_auth from the sign-in page: {"ok", "value" | "error"}."""
        args = {"provider": provider}
        if email is not ...:
            args["email"] = email
        token = next(self._tokens)
        self._commands.put({"token": token, "args": args})

        def probe():
            self.alive()
            return next((r["value"] for r in self.service.reports("answer") if r["value"]["token"] == token), None)
        return wait_for(f"the answer to begin_native_auth {args}", probe, timeout)

    def lines(self, since: int = 0) -> list[str]:
        return self.program.stderr_lines()[since:]

    def wait_for_line(self, line: str, since: int = 0, timeout: float = WAIT) -> int:
        """Waits for the exact line from line `since` on; answers the index after it."""
        def probe():
            self.alive()
            lines = self.lines()
            for index in range(since, len(lines)):
                if lines[index] == line:
                    return index + 1
            return None
        return wait_for(f"the line {line!r}", probe, timeout)

    def redeems(self) -> list[dict]:
        return self.service.requests(host=auth_host(), path=REDEEM_PATH)

    def wait_for_redeem(self, count: int, timeout: float = WAIT) -> dict:
        """The count-th redeem request (from 1) once it has come."""
        return wait_for(f"redeem request {count}", lambda: (self.redeems()[count - 1:count] or [None])[0], timeout)

    def wait_for_session(self, count: int, timeout: float = WAIT) -> dict:
        """The count-th request for the session hand-off page (from 1)."""
        def probe():
            self.alive()
            found = self.service.requests(host=app_host(), path=SESSION_PATH)
            return found[count - 1] if len(found) >= count else None
        return wait_for(f"session hand-off request {count}", probe, timeout)

    # --- the three ways a link arrives ----------------------------------------

    def second_launch(self, *args: str, name: str = "second-launch") -> int:
        second = self.desktop.start_program(args=args, name=name)
        return second.wait(WAIT)

    def open_links(self, *links: str):
        return self.desktop.dbus_call(APP_ID, APP_OBJECT, "org.freedesktop.Application", "Open",
                                      "(asa{sv})", (list(links), {}))

    def mapped(self) -> bool:
        info = self.desktop.window_info(self.window.id)
        return bool(info and info.mapped)

    def hide_main_window(self):
        """Alt+F4 is openbox's Close, which the program answers by hiding the window."""
        wait_for("the main window to be active", lambda: self.active() == self.window.id)
        self.desktop.xdotool("key", "--clearmodifiers", "alt+F4")
        wait_for("the main window to be hidden", lambda: not self.mapped())

    def active(self) -> int | None:
        found = re.search(r"window id # (0x[0-9a-f]+)", self.desktop.xprop("root", "_NET_ACTIVE_WINDOW"))
        return int(found.group(1), 16) if found else None

def cookie_of(request: dict, name: str = COOKIE) -> list[str]:
    """Every value of the named cookie the request carried."""
    values = []
    for header, value in request["headers"]:
        if header.lower() == "cookie":
            for part in value.split(";"):
                key, _, cookie = part.strip().partition("=")
                if key == name:
                    values.append(cookie)
    return values
