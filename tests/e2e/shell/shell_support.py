"""What the application shell's end-to-end tests share: a page the test drives
through the stand-in, pixels from screenshots, and window properties read
with xprop."""

from __future__ import annotations

import itertools
import json
import queue
import re
import subprocess
from collections import Counter
from pathlib import Path

from e2e import WAIT, HarnessError, Response, app_host, wait_for

NEXT_COMMAND_PATH = "/e2e/next"
# A first page load on a loaded machine also waits for the web process to start.
STARTUP = 120
# Frame navigations the program always refuses and logs, each in a scheme of its own.
MARKER_SCHEME = "velmora-e2e-marker-{}"
MARKER_LINE = re.compile(r"^\[navigation\] blocked a velmora-e2e-marker-\d+ navigation$")

# Every app page the program loads: it reports itself, then fetches commands
# and carries them out. Its body paints nothing, so the window's own
# background shows.
DRIVEN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>driven page</title>
<script src="/__harness.js"></script>
<script>
(function () {
  var id = Math.random().toString(36).slice(2);
  // WebKit asks before unload only once a navigation was let through.
  var leaving = false;
  window.addEventListener("beforeunload", function () { leaving = true; });
  function report(key, value) { window.__report(key, value); }
  // Long URLs are made here rather than sent.
  function target(command) {
    return command.url + (command.pad ? "a".repeat(command.pad) : "") + (command.suffix || "");
  }
  function link(command) {
    var a = document.createElement("a");
    a.href = target(command);
    if (command.target === "opener") {
      a.onclick = function (event) {
        event.preventDefault();
        var opened = window.open(a.href);
        // window.open returns once the program was asked for the window.
        report("clicked", {token: command.token, window: opened !== null});
      };
    } else {
      if (command.target) {
        a.target = command.target;
      }
      a.addEventListener("click", function () { report("clicked", {token: command.token}); });
    }
    a.textContent = "link";
    a.style.cssText = "position:fixed;left:40px;top:40px;width:240px;height:80px;display:block;background:#fff";
    document.body.appendChild(a);
    return a;
  }
  var actions = {
    assign: function (c) { location.href = target(c); },
    click: function (c) { link(c).click(); },
    place: function (c) {
      var r = link(c).getBoundingClientRect();
      report("placed", {token: c.token, x: r.left + r.width / 2, y: r.top + r.height / 2});
    },
    open: function (c) { report("opened", {token: c.token, window: window.open(c.url) !== null}); },
    frame: function (c) {
      var f = document.createElement("iframe");
      f.src = c.url;
      document.body.appendChild(f);
    },
    // A report's body must stay under the 64 KiB a keep-alive request may carry.
    ping: function (c) {
      report("here", {token: c.token, id: id, href: location.href.slice(0, 1000), length: location.href.length,
                      leaving: leaving});
    },
    later: function (c) { setTimeout(function () { run(c.then); }, c.ms); },
  };
  function run(c) {
    try { actions[c.do](c); } catch (e) { report("driver-error", {command: c.do, error: String(e)}); }
  }
  function poll() {
    fetch("NEXT", {cache: "no-store"}).then(function (r) { return r.json(); })
      .then(function (c) { if (c) run(c); }).catch(function () {})
      .then(function () { setTimeout(poll, 40); });
  }
  report("loaded", {id: id, href: location.href.slice(0, 1000)});
  poll();
})();
</script></head><body></body></html>
""".replace("NEXT", NEXT_COMMAND_PATH)


class PageDriver:
    """Commands for the driven page, fetched by it from the stand-in."""

    def __init__(self, service):
        self.service = service
        self._commands: queue.Queue = queue.Queue()
        self._tokens = itertools.count(1)
        service.fallback(app_host(), DRIVEN_PAGE)
        service.route(NEXT_COMMAND_PATH, host=app_host(), handler=self._next)

    def _next(self, request):
        try:
            command = self._commands.get_nowait()
        except queue.Empty:
            command = None
        return Response(200, json.dumps(command), {"Cache-Control": "no-store"}, content_type="application/json")

    def send(self, command: dict) -> int:
        token = next(self._tokens)
        self._commands.put(dict(command, token=token))
        return token

    def reply(self, key: str, token: int, timeout: float = WAIT) -> dict:
        return wait_for(f"the page's {key!r} report {token}",
                        lambda: next((r["value"] for r in self.service.reports(key)
                                      if isinstance(r["value"], dict) and r["value"].get("token") == token), None),
                        timeout)

    def ping(self, timeout: float = WAIT, staying: bool = False) -> dict:
        """The page now showing: {"id" (new for each document), "href", "leaving"
        (a navigation away from it was let through)}; with staying, the first
        page that is not leaving, so the next command reaches a page that lasts."""
        tokens: list[int] = []

        def answer():
            return next((r["value"] for r in self.service.reports("here")
                         if isinstance(r["value"], dict) and r["value"].get("token") in tokens
                         and not (staying and r["value"]["leaving"])), None)
        return self._resending("the page to answer", lambda: tokens.append(self.send({"do": "ping"})), answer,
                               timeout)

    def settle(self, program, since: int, timeout: float = WAIT) -> list[str]:
        """Waits until the program has judged every navigation the page started
        before, and answers the lines the program wrote from line `since` on,
        markers left out. The program judges navigations in the order the page
        starts them, apart from the page itself, so the page answering proves
        nothing; a frame navigation the program logs, started after them, marks
        their end."""
        scheme = MARKER_SCHEME.format(next(self._tokens))
        mine = f"[navigation] blocked a {scheme} navigation"

        def marked():
            lines = program.stderr_lines()[since:]
            if mine in lines:
                return ([line for line in lines[:lines.index(mine)] if not MARKER_LINE.match(line)],)
            if not program.running:
                raise HarnessError(f"the program ended with status {program.returncode}")
            return None
        return self._resending("the program to judge the page's navigations",
                               lambda: self.send({"do": "frame", "url": f"{scheme}:end"}), marked, timeout)[0]

    def _resending(self, what, send, answer, timeout):
        """Sends a command that may run twice, and again whenever another
        document has loaded: the one it replaced may have fetched the command
        and gone before running it."""
        loads = [len(self.service.reports("loaded"))]
        send()

        def probe():
            now = len(self.service.reports("loaded"))
            if now > loads[0]:
                loads[0] = now
                send()
            return answer()
        return wait_for(what, probe, timeout)

    def loaded(self, where=lambda value: True, timeout: float = WAIT) -> dict:
        """The first document that reported its load and satisfies where(value)."""
        return wait_for("a driven page to load",
                        lambda: next((r["value"] for r in self.service.reports("loaded") if where(r["value"])), None),
                        timeout)

    def page_requests_since(self, moment: float) -> list[dict]:
        """Requests after moment other than the page's own polling and reports."""
        return [r for r in self.service.requests()
                if r["time"] >= moment and r["path"] not in (NEXT_COMMAND_PATH, "/__report", "/__harness.js")]


# What the program writes at every start: the default shortcut it registered,
# then, in a build without a release key, that it skips the update check.
START_UP_LINE = "[dictation] registered default shortcut CommandOrControl+Shift+KeyD"
NO_RELEASE_KEY_LINE = "[updater] no release signing key configured; skipping the update check"
START_UP_LINES = [START_UP_LINE, NO_RELEASE_KEY_LINE]


def unexpected_lines(program) -> list[str]:
    """Standard error beyond the lines every start writes."""
    return [line for line in program.stderr_lines() if line not in START_UP_LINES]


def navigation_lines(program, since: int = 0) -> list[str]:
    """The program's navigation log lines from line `since` on, the markers left out."""
    return [line for line in program.stderr_lines()[since:]
            if line.startswith("[navigation]") and not MARKER_LINE.match(line)]


# --- pixels ------------------------------------------------------------------

def read_rgb(png: Path, x: int, y: int, width: int, height: int) -> list[list[tuple[int, int, int]]]:
    """Rows of (r, g, b) of a region of a screenshot."""
    raw = subprocess.run(["/usr/bin/convert", str(png), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    if len(raw) != width * height * 3:
        raise ValueError(f"{png}: expected {width}x{height} pixels at +{x}+{y}, got {len(raw)} bytes")
    return [[tuple(raw[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
            for row in range(height)]


def colour_counts(pixels) -> Counter:
    return Counter(pixel for row in pixels for pixel in row)


def near(pixel, colour, tolerance: int) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def count_near(counts: Counter, colour, tolerance: int = 12) -> int:
    return sum(n for pixel, n in counts.items() if near(pixel, colour, tolerance))


def hex_colour(text: str) -> tuple[int, int, int]:
    return tuple(int(text.lstrip("#")[i:i + 2], 16) for i in (0, 2, 4))


# --- X properties --------------------------------------------------------------

def atoms(xprop_text: str, name: str) -> list[str]:
    """The atoms of an ATOM list property, e.g. _NET_WM_STATE."""
    match = re.search(rf"^{name}\(ATOM\) = (.*)$", xprop_text, re.M)
    return [a.strip() for a in match.group(1).split(",") if a.strip()] if match else []


def size_hints(xprop_text: str) -> dict[str, tuple[int, int]]:
    """WM_NORMAL_HINTS: {"minimum size": (w, h), "maximum size": ..., ...}."""
    block = re.search(r"^WM_NORMAL_HINTS\(WM_SIZE_HINTS\):\n((?:\s+.*\n?)*)", xprop_text, re.M)
    hints = {}
    for line in (block.group(1) if block else "").splitlines():
        found = re.search(r"specified (.+?): (-?\d+)(?: by |, )(-?\d+)", line)
        if found:
            hints[found.group(1)] = (int(found.group(2)), int(found.group(3)))
    return hints


def process_windows(desktop, pid: int) -> dict[int, object]:
    """Every client window of the process, mapped or not, by id."""
    return {w.id: w for w in desktop.find_windows(pid=pid, only_visible=False)}
