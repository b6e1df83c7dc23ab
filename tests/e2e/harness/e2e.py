"""End-to-end test harness. Run test scripts inside the sandbox launcher
(run-in-sandbox); then:

    from e2e import Desktop, StandIn, wait_for

    with StandIn() as service, Desktop() as desktop:
        program = desktop.start_program()
        window = desktop.wait_for_window(title="Velmora")
        service.wait_for_request(host="app.velmora.io", path="/")
        desktop.screenshot("main window", window)

A Desktop is made of one module per service of the session: x_display,
session_bus, audio_server, tray, url_handler and screenshots.

See tests/e2e/README.md.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterable, Mapping

import sandbox
from audio_server import AudioServer
from checks import Checks
from processes import HarnessError, Processes, read_lines, stop_process, wait_for
from sandbox import (SKIP_STATUS, app_host, app_origin, artifacts_dir, ca_certificate, hosts, scaled, settings,
                     version)
from screenshots import Screenshots
from session_bus import SessionBus
from standin import WAIT, Request, Response, Route, StandIn
from tray import TrayWatcher
from url_handler import UrlHandler
from x_display import Window, XDisplay

__all__ = ["WAIT", "Checks", "Desktop", "HarnessError", "Program", "Request", "Response", "Route", "SKIP_STATUS",
           "StandIn", "Window", "app_host", "app_origin", "artifacts_dir", "ca_certificate", "hosts", "scaled",
           "settings", "skip", "version", "wait_for"]

DEFAULT_SPEECH = "Testing one two three. The quick brown fox jumps over the lazy dog."


def skip(reason: str) -> None:
    """Ends the test as skipped (CTest shows it as such)."""
    print(f"e2e: SKIP: {reason}", flush=True)
    sys.exit(SKIP_STATUS)


class Program:
    """A program started on the desktop; its standard output and error go to files
    in the artifacts folder (NAME.stdout, NAME.stderr)."""

    def __init__(self, desktop: Desktop, argv: list[str], env: dict[str, str], name: str, cwd: str | None):
        self.desktop = desktop
        self.argv = argv
        self.name = name
        self.stdout_path = desktop.artifacts / f"{name}.stdout"
        self.stderr_path = desktop.artifacts / f"{name}.stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err, start_new_session=True)
        self.pid = self.process.pid

    @property
    def returncode(self) -> int | None:
        return self.process.poll()

    @property
    def running(self) -> bool:
        return self.process.poll() is None

    def stdout_lines(self) -> list[str]:
        return read_lines(self.stdout_path)

    def stderr_lines(self) -> list[str]:
        return read_lines(self.stderr_path)

    def wait_for_stderr(self, pattern: str, timeout: float = WAIT) -> re.Match:
        """The first match of the regular expression in a line of standard error."""
        return self._wait_for_line(pattern, self.stderr_lines, "standard error", timeout)

    def wait_for_stdout(self, pattern: str, timeout: float = WAIT) -> re.Match:
        return self._wait_for_line(pattern, self.stdout_lines, "standard output", timeout)

    def _wait_for_line(self, pattern, lines, stream, timeout):
        regex = re.compile(pattern)

        def probe():
            for line in lines():
                match = regex.search(line)
                if match:
                    return match
            if not self.running:
                raise HarnessError(f"{self.name} exited with {self.returncode}")
            return None
        try:
            return wait_for(f"{pattern!r} on {self.name}'s {stream}", probe, timeout)
        except TimeoutError as error:
            raise TimeoutError(f"{error}\n--- last lines of {stream}:\n" + "\n".join(lines()[-15:])) from None

    def wait(self, timeout: float = WAIT) -> int:
        """Waits for the program to exit by itself; returns its status."""
        try:
            return self.process.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"timed out after {scaled(timeout):g} s waiting for {self.name} to exit") from None

    def send_signal(self, sig: int) -> None:
        self.process.send_signal(sig)

    def stop(self, timeout: float = 5.0) -> int:
        """SIGTERM, then SIGKILL after timeout; also ends what it left in its process group."""
        status = stop_process(self.process, scaled(timeout))
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        return status

    def windows(self, **criteria) -> list[Window]:
        return self.desktop.find_windows(pid=self.pid, **criteria)


class Desktop:
    """An X11 desktop session: Xvfb, openbox, a D-Bus session bus, a PulseAudio
    server whose default source "Test Microphone" speaks, a StatusNotifierWatcher,
    and a default URL handler that records what it is asked to open. With
    compositor=True a compositing manager (xcompmgr) runs too; start_compositor
    and stop_compositor change that at any time.

    env holds the environment a program of this session needs."""

    def __init__(self, *, screen: str = "1280x1024x24", speech: str | None = DEFAULT_SPEECH,
                 speech_file: str | os.PathLike | None = None, microphone: str = "Test Microphone",
                 microphone_rate: int = 48000, microphone_channels: int = 1, microphone_format: str = "s16le",
                 url_schemes: Iterable[str] = ("https", "http", "mailto"), window_manager: bool = True,
                 tray_watcher: bool = True, compositor: bool = False, name: str = "desktop",
                 start_timeout: float = 60.0):
        sandbox.require()
        self.screen = screen
        self.speech = speech
        self.speech_file = Path(speech_file).resolve() if speech_file else None
        self.microphone = microphone
        self.microphone_rate = microphone_rate
        self.microphone_channels = microphone_channels
        self.microphone_format = microphone_format
        self.url_schemes = list(url_schemes)
        self.window_manager = window_manager
        self.tray_watcher = tray_watcher
        self.compositor = compositor
        self.name = name
        self.start_timeout = start_timeout
        self.artifacts = artifacts_dir()
        self.start_seconds: float | None = None
        self.stop_seconds: float | None = None
        self.dir: Path | None = None
        self.processes = Processes(self.artifacts, name)
        self.x = XDisplay(self.processes, screen=screen, window_manager=window_manager, compositor=compositor)
        self.screenshots = Screenshots(self.processes)
        self.bus: SessionBus | None = None
        self.audio: AudioServer | None = None
        self.tray: TrayWatcher | None = None
        self.urls: UrlHandler | None = None
        self._programs: list[Program] = []

    @property
    def env(self) -> dict[str, str]:
        return self.processes.env

    @property
    def display(self) -> str | None:
        return self.x.display

    @property
    def bus_address(self) -> str | None:
        return self.bus.address if self.bus else None

    # --- lifetime ------------------------------------------------------------

    def __enter__(self) -> Desktop:
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        began = time.monotonic()
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = time.monotonic() - began

    def _start(self) -> None:
        deadline = time.monotonic() + scaled(self.start_timeout)
        self.dir = Path(sandbox.make_temp_dir(f"{self.name}-"))
        d = self.dir
        for sub in ("home", "config", "data/applications", "cache", "state", "pulse"):
            (d / sub).mkdir(parents=True)
        (d / "runtime").mkdir(mode=0o700)
        self.bus = SessionBus(self.processes, d / "bus")
        self.audio = AudioServer(self.processes, d / "pulse", speech=self.speech, speech_file=self.speech_file,
                                 microphone=self.microphone, rate=self.microphone_rate,
                                 channels=self.microphone_channels, sample_format=self.microphone_format)
        self.tray = TrayWatcher(self.processes, self.bus, d / "tray.jsonl")
        self.urls = UrlHandler(self.url_schemes, d / "opened-urls.jsonl")
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XAUTHORITY")}
        env.update({
            "HOME": str(d / "home"), "XDG_CONFIG_HOME": str(d / "config"), "XDG_DATA_HOME": str(d / "data"),
            "XDG_CACHE_HOME": str(d / "cache"), "XDG_STATE_HOME": str(d / "state"),
            "XDG_RUNTIME_DIR": str(d / "runtime"), "XDG_SESSION_TYPE": "x11", "GDK_BACKEND": "x11",
            **self.audio.environment(),
            # No accessibility bus or dconf service is started on the session bus.
            "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory",
            "LANG": os.environ.get("LANG") or "C.UTF-8",
        })
        self.processes.env = env
        self.urls.install(d / "data", d / "config")
        self.tray.log.touch()

        # Everything that needs nothing else starts at once; then each is awaited.
        self.x.start()
        self.bus.start()
        self.audio.start(d / "speech.wav")
        self.x.ready(deadline)
        self.bus.ready(deadline)
        if self.tray_watcher:
            self.tray.start()
        self.audio.ready(deadline)
        if self.tray_watcher:
            self.tray.ready(deadline)
        self.x.managed(deadline)

    def stop(self) -> None:
        began = time.monotonic()
        for program in self._programs:
            program.stop()
        if self.bus is not None:
            self.bus.close()
        self.processes.end_all()
        if self.dir:
            sandbox.remove_tree(self.dir)
            self.dir = None
        try:
            os.rmdir("/tmp/.X11-unix")  # Xvfb leaves it; another display may still use it
        except OSError:
            pass
        self.stop_seconds = time.monotonic() - began

    # --- the session's folders and commands ------------------------------------

    @property
    def home(self) -> Path:
        return Path(self.env["HOME"])

    @property
    def config_home(self) -> Path:
        return Path(self.env["XDG_CONFIG_HOME"])

    @property
    def data_home(self) -> Path:
        return Path(self.env["XDG_DATA_HOME"])

    @property
    def runtime_dir(self) -> Path:
        return Path(self.env["XDG_RUNTIME_DIR"])

    def run(self, argv: list[str] | str, *, check: bool = True, timeout: float = 60.0, env: Mapping | None = None,
            **kwargs) -> subprocess.CompletedProcess:
        """Runs a command in this session's environment; output captured as text."""
        return self.processes.run(argv, check=check, timeout=timeout, env=env, **kwargs)

    def start_program(self, path: str | os.PathLike | None = None, args: Iterable[str] = (), *,
                      env: Mapping[str, str | None] | None = None, name: str | None = None,
                      cwd: str | os.PathLike | None = None) -> Program:
        """Starts the program (default: the one the test was given, VELMORA_E2E_PROGRAM)
        in this session; env adds variables (None removes one)."""
        if path is None:
            path = os.environ.get("VELMORA_E2E_PROGRAM")
            if not path:
                raise HarnessError("no program to start: the test was given none (PROGRAM in "
                                   "velmora_add_e2e_test, or VELMORA_E2E_PROGRAM)")
        path = str(path)
        if not os.access(path, os.X_OK):
            raise HarnessError(f"the program {path} does not exist or cannot be run (is it built?)")
        base = name or Path(path).name
        unique, n = base, 1
        while (self.artifacts / f"{unique}.stderr").exists():
            n += 1
            unique = f"{base}-{n}"
        program = Program(self, [path, *args], self.processes.env_with(env), unique, str(cwd) if cwd else None)
        self._programs.append(program)
        return program

    # --- each service's part, as tests reach it --------------------------------

    def pactl(self, *args: str) -> str:
        return self.audio.pactl(*args)

    def xdotool(self, *args: str) -> str:
        return self.x.xdotool(*args)

    def composited(self) -> bool:
        return self.x.composited()

    def start_compositor(self, timeout: float | None = None) -> None:
        self.x.start_compositor(timeout)

    def stop_compositor(self) -> None:
        self.x.stop_compositor()

    def find_windows(self, **criteria) -> list[Window]:
        return self.x.find_windows(**criteria)

    def wait_for_window(self, *, timeout: float = WAIT, **criteria) -> Window:
        return self.x.wait_for_window(timeout=timeout, **criteria)

    def window_info(self, window_id: int) -> Window | None:
        return self.x.window_info(window_id)

    def xprop(self, window: Window | int | str, *properties: str) -> str:
        return self.x.xprop(window, *properties)

    def screenshot(self, name: str = "screen", window: Window | int | None = None) -> Path:
        return self.screenshots.take(name, window)

    def opened_urls(self) -> list[str]:
        return self.urls.opened_urls()

    def opened_url_entries(self) -> list[dict]:
        return self.urls.opened_url_entries()

    def wait_for_opened_url(self, pattern: str = "", timeout: float = WAIT) -> str:
        return self.urls.wait_for_opened_url(pattern, timeout)

    def dbus_call(self, destination: str, path: str, interface: str, method: str, signature: str | None = None,
                  args: Iterable = (), timeout: float = WAIT) -> Any:
        return self.bus.call(destination, path, interface, method, signature, args, timeout)

    def tray_items(self) -> list[dict]:
        return self.tray.tray_items()

    def tray_item(self) -> dict | None:
        return self.tray.tray_item()

    def wait_for_tray_item(self, timeout: float = WAIT) -> dict:
        return self.tray.wait_for_tray_item(timeout)

    def tray_property(self, name: str, item: dict | None = None) -> Any:
        return self.tray.tray_property(name, item)

    def tray_menu(self, item: dict | None = None) -> list[dict]:
        return self.tray.tray_menu(item)

    def click_tray_menu(self, label: str, item: dict | None = None) -> None:
        self.tray.click_tray_menu(label, item)


def _shell(argv: list[str]) -> int:
    """e2e.py shell [--no-stand-in]: a desktop (and the stand-in) up, and an interactive
    shell in its environment."""
    sandbox.require()
    with StandIn() if "--no-stand-in" not in argv else _Nothing(), Desktop() as desktop:
        print(f"desktop up in {desktop.start_seconds:.2f} s: DISPLAY={desktop.display}; artifacts in "
              f"{desktop.artifacts}; exit the shell to stop it", flush=True)
        env = dict(desktop.env, PS1=r"[e2e \W]\$ ")
        return subprocess.run(["bash", "--norc", "-i"], env=env).returncode


class _Nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


if __name__ == "__main__":
    if sys.argv[1:2] == ["shell"]:
        sys.exit(_shell(sys.argv[2:]))
    print("usage: run-in-sandbox python3 e2e.py shell [--no-stand-in]", file=sys.stderr)
    sys.exit(2)
