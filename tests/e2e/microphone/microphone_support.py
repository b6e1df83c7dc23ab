"""What the microphone end-to-end tests share: the real program on a desktop
whose PulseAudio default source plays speech, its main window on a dashboard
page (pages/mic.js) that carries out the test's commands and reports what it
measured, the server's recording streams and the tray read over D-Bus."""

from __future__ import annotations

import itertools
import json
import os
import re
import subprocess
import threading
import time

from e2e import Desktop, HarnessError, Response, StandIn, app_host, wait_for
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCALE = float(os.environ.get("VELMORA_E2E_TIME_SCALE") or 1)
LIMIT = 30 * SCALE
PAGE_HTML = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title>"
             "<script src=\"/__harness.js\"></script><script src=\"/mic.js\"></script></head>"
             "<body></body></html>")
RELEASE_LINE = "[audio] page stopped listening; releasing the microphone"
ON = ("Velmora: microphone on", "\u25cf")


class Microphone:
    """The program on the desktop, its main window on a driven dashboard page."""

    def __init__(self, service: StandIn, desktop: Desktop):
        self.service = service
        self.desktop = desktop
        self._lock = threading.Lock()
        self._queue: list[dict] = []
        self._tokens = itertools.count(1)
        self.handed: dict[int, float] = {}
        service.static(app_host(), HERE / "pages")
        service.fallback(app_host(), PAGE_HTML)
        service.route("/e2e/next", host=app_host(), handler=self._next)
        self.removals: list[float] = []
        self.new_clients: list[float] = []
        self._server: subprocess.Popen | None = None
        self._events = subprocess.Popen(["pactl", "subscribe"], env=desktop.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._watch_removals, daemon=True).start()
        self.program = desktop.start_program()
        self.page = self.loaded()

    def close(self) -> None:
        self._events.kill()
        self._events.wait()
        if self._server is not None:
            self._server.kill()
            self._server.wait()

    def _watch_removals(self) -> None:
        """When the server removed each recording stream and saw each new client, as its events come."""
        for line in self._events.stdout:
            if re.search(r"'remove' on source-output", line):
                self.removals.append(time.monotonic())
            elif re.search(r"'new' on client", line):
                self.new_clients.append(time.monotonic())

    def _next(self, request):
        page = request.query.get("page", [""])[0]
        with self._lock:
            found = next((c for c in self._queue if c["page"] == page), None)
            if found:
                self._queue.remove(found)
                self.handed[found["token"]] = time.monotonic()
        return Response(200, json.dumps(found), {"Cache-Control": "no-store"}, content_type="application/json")

    def _alive(self):
        errors = self.service.reports("page-error")
        if errors:
            raise HarnessError(f"the page failed: {errors[0]['value']}")
        if not self.program.running:
            raise HarnessError(f"the program ended with status {self.program.returncode}")

    def values(self, key: str) -> list[dict]:
        return [r["value"] for r in self.service.reports(key)]

    def report(self, key: str, where=lambda value: True, timeout: float = LIMIT) -> dict:
        def probe():
            self._alive()
            return next((v for v in self.values(key) if where(v)), None)
        return wait_for(f"the page's report {key!r}", probe, timeout)

    def loaded(self, after: int = 0) -> dict:
        def probe():
            self._alive()
            pages = [p for p in self.values("loaded")[after:] if p["href"].endswith("/en-us/dashboard")]
            return pages[0] if pages else None
        self.page = wait_for("a dashboard page to load", probe, 4 * LIMIT)
        return self.page

    def send(self, do: str, **fields) -> int:
        """Queues a command for the current page; answers its token."""
        token = next(self._tokens)
        with self._lock:
            self._queue.append(dict(fields, do=do, token=token, page=self.page["id"]))
        return token

    def command(self, do: str, timeout: float = LIMIT, **fields) -> dict:
        token = self.send(do, **fields)
        return self.report("done", lambda v: v["token"] == token, timeout)

    def audits(self, page: str | None = None) -> list[str]:
        return [a["type"] for a in self.values("audit") if page is None or a["id"] == page]

    # --- the audio server and the tray -----------------------------------------

    def recording_streams(self) -> list[str]:
        """The server's recording streams that a client made (module-made ones have no client)."""
        lines = self.desktop.pactl("list", "short", "source-outputs").splitlines()
        return [line for line in lines if len(line.split("\t")) > 2 and line.split("\t")[2] != "-"]

    def wait_for_streams(self, count: int, timeout: float = LIMIT) -> float:
        """Waits until the server has count recording streams; answers when (monotonic)."""
        def probe():
            self._alive()
            return time.monotonic() if len(self.recording_streams()) == count else None
        return wait_for(f"{count} recording streams", probe, timeout)

    def program_clients(self) -> int:
        """How many connections the program itself holds to the audio server."""
        listing = self.desktop.pactl("list", "clients")
        return len(re.findall(rf'application\.process\.id = "{self.program.pid}"', listing))

    def restart_audio_server(self) -> None:
        """Starts the session's audio server again after a test ended it; its microphone is silent."""
        pulse = Path(self.desktop.env["PULSE_SERVER"].removeprefix("unix:")).parent
        self._server = subprocess.Popen(
            ["pulseaudio", "-n", "-F", str(pulse / "server.pa"), "--daemonize=no", "--system=false",
             "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no", "--high-priority=no"],
            env=self.desktop.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the audio server to answer again",
                 lambda: self.desktop.run(["pactl", "info"], check=False).returncode == 0, LIMIT)
        self.desktop.pactl("suspend-sink", "e2e_speech", "0")

    def indicator(self) -> tuple[str, str]:
        return (self.desktop.tray_property("Title"), self.desktop.tray_property("XAyatanaLabel"))

    def wait_for_indicator(self, expected: tuple[str, str]) -> tuple[str, str]:
        return wait_for(f"the tray to show {expected}",
                        lambda: self.indicator() if self.indicator() == expected else None, LIMIT)
