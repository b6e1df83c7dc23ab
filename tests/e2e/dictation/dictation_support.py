"""What the dictation end-to-end tests share: the real program on a desktop
whose app pages (pages/driver.js) report what reaches them and carry out the
test's commands, the shortcut's keys sent with XTest, the overlay's map state
watched with xev, focus moved to another X window, and the tray read over D-Bus."""

from __future__ import annotations

import itertools
import json
import os
import re
import sys
import threading
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "shell"), str(HERE.parent / "shortcuts")]

from e2e import Checks, Desktop, HarnessError, Response, StandIn, app_host, wait_for  # noqa: E402
from shell_support import NO_RELEASE_KEY_LINE, START_UP_LINE, START_UP_LINES  # noqa: E402
from shortcut_support import ALT_L, CONTROL_L, SHIFT_L, press, release, tap  # noqa: E402

__all__ = ["ALT_L", "CONTROL_L", "DEFAULT_KEYS", "KEY_D", "KEY_K", "KEY_Q", "LIMIT", "NO_RELEASE_KEY_LINE", "SHIFT_L", "START_UP_LINE", "START_UP_LINES",
           "Checks", "Desktop", "Dictation", "HarnessError", "MapWatch", "StandIn", "active_window", "press",
           "release", "tap", "wait_for", "work_area"]

# X key codes (evdev + 8).
KEY_D = 40
KEY_K = 45
# Typed into the focused page to show that every key event before it was handled.
KEY_Q = 24
DEFAULT_KEYS = (CONTROL_L, SHIFT_L, KEY_D)

# Deadlines for what must happen: generous, for a loaded 2-core machine, and
# stretched further by VELMORA_E2E_TIME_SCALE.
SCALE = float(os.environ.get("VELMORA_E2E_TIME_SCALE") or 1)
LIMIT = 30 * SCALE

PAGE_HTML = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title>"
             "<script src=\"/__harness.js\"></script><script src=\"/driver.js\"></script></head>"
             "<body></body></html>")
NEXT_PATH = "/e2e/next"
DASHBOARD = "/en-us/dashboard"


def active_window(desktop) -> int | None:
    found = re.search(r"window id # (0x[0-9a-f]+)", desktop.xprop("root", "_NET_ACTIVE_WINDOW"))
    return int(found.group(1), 16) if found else None


def work_area(desktop) -> tuple[int, int, int, int]:
    """The current desktop's work area (x, y, width, height) as the window manager publishes it."""
    found = re.search(r"_NET_WORKAREA\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+)",
                      desktop.xprop("root", "_NET_WORKAREA"))
    if not found:
        raise HarnessError("the window manager publishes no _NET_WORKAREA")
    return tuple(int(n) for n in found.groups())


class Dictation:
    """The program on the desktop, its main window on a driven dashboard page."""

    def __init__(self, service: StandIn, desktop: Desktop, *, env=None, name=None, headers=None):
        self.service = service
        self.desktop = desktop
        self._lock = threading.Lock()
        self._queue: list[dict] = []
        self._tokens = itertools.count(1)
        self._other = None
        service.static(app_host(), HERE / "pages")
        service.fallback(app_host(), PAGE_HTML)
        if headers:
            service.route("/en-us/*", host=app_host(), body=PAGE_HTML, content_type="text/html; charset=utf-8",
                          headers=headers)
        service.route(NEXT_PATH, host=app_host(), handler=self._next)
        self.program = desktop.start_program(env=env, name=name)
        self.window = desktop.wait_for_window(title="^Velmora$", pid=self.program.pid, timeout=LIMIT)
        self.page = self.loaded()

    # --- the page --------------------------------------------------------------

    def _next(self, request):
        page = request.query.get("page", [""])[0]
        with self._lock:
            found = next((c for c in self._queue if c["page"] == page), None)
            if found:
                self._queue.remove(found)
        return Response(200, json.dumps(found), {"Cache-Control": "no-store"}, content_type="application/json")

    def _alive(self):
        errors = self.service.reports("page-error")
        if errors:
            raise HarnessError(f"the page failed: {errors[0]['value']}")
        if not self.program.running:
            raise HarnessError(f"the program ended with status {self.program.returncode}")

    def values(self, key: str, page: str | None = None) -> list[dict]:
        return [r["value"] for r in self.service.reports(key) if page is None or r["value"]["id"] == page]

    def report(self, key: str, where=lambda value: True, timeout: float = LIMIT) -> dict:
        """The first report under key that satisfies where."""
        def probe():
            self._alive()
            return next((v for v in self.values(key) if where(v)), None)
        return wait_for(f"the page's report {key!r}", probe, timeout)

    def loaded(self, after: int = 0, timeout: float = LIMIT) -> dict:
        """The first dashboard page that loaded after the first `after` loads."""
        def probe():
            self._alive()
            pages = self.values("loaded")[after:]
            return next((p for p in pages if urllib.parse.urlsplit(p["href"]).path == DASHBOARD), None)
        page = wait_for("a dashboard page to load", probe, timeout)
        self.page = page
        return page

    def send(self, command: dict) -> int:
        """Queues a command for the current page; answers its token."""
        token = next(self._tokens)
        with self._lock:
            self._queue.append(dict(command, token=token, page=self.page["id"]))
        return token

    def command(self, command: dict, timeout: float = LIMIT) -> dict:
        """Has the current page carry out the command; answers its outcome."""
        token = self.send(command)
        return self.report("done", lambda v: v["token"] == token, timeout)

    def invoke(self, command: str, args=..., *, args_js: str | None = None) -> dict:
        """{"ok": True, "value": ...} or {"ok": False, "error": ...} as the page's promise settled."""
        message = {"do": "invoke", "command": command}
        if args_js is not None:
            message["argsJs"] = args_js
        elif args is not ...:
            message["args"] = args
        return self.command(message)["result"]

    def answer(self, **answers) -> None:
        """Has the page answer the program's events ("pressed", "released",
        "toggle") with report_dictation_phase: state=(phase, label); or leave
        for another page: state={"go": url}; None stops answering."""
        def spec(a):
            return a if isinstance(a, dict) or a is None else {"phase": a[0], "label": a[1]}
        self.command({"do": "answer", "answers": {state: spec(a) for state, a in answers.items()}})

    def events(self, since: int = 0, kind: str | None = None) -> list[dict]:
        """What reached the pages, in order, from the since-th event on."""
        return [e for e in self.values("event")[since:] if kind is None or e["kind"] == kind]

    def mark(self) -> int:
        return len(self.values("event"))

    def states(self, since: int = 0) -> list[str]:
        """The states of the program's dictation events since the mark."""
        return [e["state"] for e in self.events(since, "dictation")]

    def wait_for_states(self, expected: list[str], since: int, timeout: float = LIMIT) -> list[str]:
        """Waits until the page has received at least as many dictation events as expected."""
        def probe():
            self._alive()
            got = self.states(since)
            return got if len(got) >= len(expected) else None
        return wait_for(f"the page to receive {expected}", probe, timeout)

    def settle(self, since: int) -> list[dict]:
        """Types a plain key into the focused page; once it arrives, every key
        event sent before it has been handled. Answers the events from since to
        the fence, without it."""
        fence = self.mark()
        tap(self.desktop, KEY_Q)

        def fence_at():
            self._alive()
            events = self.values("event")
            found = [i for i in range(fence, len(events)) if events[i]["kind"] == "key"
                     and events[i]["code"] == "KeyQ"]
            return (found[0],) if found else None
        (at,) = wait_for("the fence key to reach the page", fence_at, LIMIT)
        return self.values("event")[since:at]

    def tapped(self, keys, code: str) -> tuple[list[str], int]:
        """Taps the keys with the main window focused: the dictation states the
        page received, and how often it received the last key (whose DOM code
        is code) as ordinary typing."""
        since = self.mark()
        tap(self.desktop, *keys)
        events = self.settle(since)
        return ([e["state"] for e in events if e["kind"] == "dictation"],
                len([e for e in events if e["kind"] == "key" and e["code"] == code]))

    # --- windows -----------------------------------------------------------------

    def overlay(self):
        found = [w for w in self.desktop.find_windows(pid=self.program.pid, only_visible=False)
                 if w.title == "Dictation"]
        if len(found) != 1:
            raise HarnessError(f"expected one overlay window, found {found}")
        return found[0]

    def overlay_mapped(self) -> bool:
        info = self.desktop.window_info(self.overlay().id)
        return bool(info and info.mapped)

    def focused(self) -> bool:
        return active_window(self.desktop) == self.window.id

    def focus_elsewhere(self) -> None:
        """Activates another X window; returns once the page has lost the focus,
        which happens after the program has seen its window go inactive."""
        if self._other is not None and active_window(self.desktop) == self.other_id:
            return
        blurs = self._focus_changes(False)
        if self._other is None:
            self._other = self.desktop.start_program("/usr/bin/xev", ["-geometry", "300x200+20+20", "-event",
                                                                     "keyboard"], name="other-window")
            # xev sets no WM_CLASS, so the harness's window search cannot see it.
            found = wait_for("the other window", lambda: re.search(
                r"Window id: (0x[0-9a-f]+)", self.desktop.run(["xwininfo", "-name", "Event Tester"],
                                                               check=False).stdout), LIMIT)
            self.other_id = int(found.group(1), 16)
        self.desktop.xdotool("windowactivate", str(self.other_id))
        wait_for("the other window to be active", lambda: active_window(self.desktop) == self.other_id, LIMIT)
        self._wait_for_focus(False, blurs)

    def focus_main(self) -> None:
        """Activates the main window; returns once the page has the focus."""
        if self.focused():
            return
        focuses = self._focus_changes(True)
        self.desktop.xdotool("windowactivate", str(self.window.id))
        wait_for("the main window to be active", self.focused, LIMIT)
        self._wait_for_focus(True, focuses)

    def _focus_changes(self, focused: bool) -> int:
        return len([v for v in self.values("focus", self.page["id"]) if v["focused"] == focused])

    def _wait_for_focus(self, focused: bool, before: int) -> None:
        def probe():
            self._alive()
            return self._focus_changes(focused) > before
        wait_for(f"the page to {'gain' if focused else 'lose'} the focus", probe, LIMIT)

    # --- the tray -------------------------------------------------------------------

    def dictate_label(self) -> str:
        return self.desktop.tray_menu()[0].get("label")

    def wait_for_dictate_label(self, label: str, timeout: float = LIMIT) -> str:
        return wait_for(f"the tray's dictate item to read {label!r}", lambda: self.dictate_label() == label,
                        timeout)

    def unexpected_lines(self, *allowed: str) -> list[str]:
        return [line for line in self.program.stderr_lines() if line not in START_UP_LINES and line not in allowed]


class MapWatch:
    """Map and unmap events of one window, as another X client (xev) sees them."""

    def __init__(self, desktop: Desktop, window, name: str = "overlay-map"):
        self.program = desktop.start_program("/usr/bin/xev", ["-id", hex(window.id), "-event", "structure",
                                                                      "-event", "property"],
                                             name=name)
        self.desktop = desktop
        self.window = window

        # xev prints nothing until an event comes: a property change it reports
        # shows that it listens.
        def listening():
            desktop.run(["xprop", "-id", hex(window.id), "-f", "E2E_WATCHED", "8s", "-set", "E2E_WATCHED", "1"])
            return any(line.startswith("PropertyNotify") for line in self.program.stdout_lines())
        wait_for("xev to watch the window", listening, LIMIT, interval=0.2)

    def lines(self) -> list[str]:
        return [line.split(" event")[0] for line in self.program.stdout_lines()
                if line.startswith(("MapNotify", "UnmapNotify"))]

    def maps(self) -> int:
        return self.lines().count("MapNotify")

    def unmaps(self) -> int:
        return self.lines().count("UnmapNotify")
