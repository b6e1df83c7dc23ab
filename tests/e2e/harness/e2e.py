"""End-to-end test harness. Run test scripts inside the sandbox launcher
(run-in-sandbox); then:

    from e2e import Desktop, StandIn, wait_for

    with StandIn() as service, Desktop() as desktop:
        program = desktop.start_program()
        window = desktop.wait_for_window(title="Velmora")
        service.wait_for_request(host="app.velmora.io", path="/")
        desktop.screenshot("main window", window)

See tests/e2e/README.md.
"""

from __future__ import annotations

import ctypes
import json
import os
import re
import select
import shlex
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping

import gi

import sandbox
from checks import Checks
from sandbox import (SKIP_STATUS, app_host, app_origin, artifacts_dir, ca_certificate, hosts, scaled, settings,
                     version)
from standin import WAIT, Request, Response, Route, StandIn

gi.require_version("Gio", "2.0")

__all__ = ["WAIT", "Checks", "Desktop", "HarnessError", "Program", "Request", "Response", "Route", "SKIP_STATUS",
           "StandIn", "Window", "app_host", "app_origin", "artifacts_dir", "ca_certificate", "hosts", "scaled",
           "settings", "skip", "version", "wait_for"]

HERE = sandbox.HERE
DEFAULT_SPEECH = "Testing one two three. The quick brown fox jumps over the lazy dog."
URL_HANDLER_ID = "velmora-e2e-url-recorder.desktop"
SPEECH_SINK = "e2e_speech"
MICROPHONE = "e2e_microphone"
SPEAKERS = "e2e_speakers"


class HarnessError(RuntimeError):
    """A failure that waiting longer cannot mend; wait_for passes it on at once."""


def wait_for(what: str, probe: Callable[[], Any], timeout: float = WAIT, interval: float = 0.05) -> Any:
    """Calls probe() until it returns something truthy, and returns that. On the
    deadline (timeout seconds, stretched by the time scale) raises TimeoutError
    naming what was awaited and the last value seen (or the last exception probe
    raised). A HarnessError from probe ends the wait."""
    return _poll(what, probe, scaled(timeout), interval)


def _poll(what: str, probe: Callable[[], Any], timeout: float, interval: float = 0.05) -> Any:
    deadline = time.monotonic() + timeout
    last: Any = None
    while True:
        try:
            value = probe()
            if value:
                return value
            last = value
        except HarnessError:
            raise
        except Exception as error:  # the probe's own failure is worth showing
            last = error
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:g} s waiting for {what}; last value: {last!r}")
        time.sleep(interval)


def skip(reason: str) -> None:
    """Ends the test as skipped (CTest shows it as such)."""
    print(f"e2e: SKIP: {reason}", flush=True)
    sys.exit(SKIP_STATUS)


def _read_lines(path: Path) -> list[str]:
    try:
        return path.read_text(encoding="utf-8", errors="replace").splitlines()
    except FileNotFoundError:
        return []


def _read_json_lines(path: Path) -> list[dict]:
    return [json.loads(line) for line in _read_lines(path) if line.strip()]


def _tail(path: Path, lines: int = 15) -> str:
    return "\n".join(_read_lines(path)[-lines:])


def _stop_process(process: subprocess.Popen, timeout: float = 5.0, sig: int = signal.SIGTERM) -> int:
    if process.poll() is None:
        try:
            process.send_signal(sig)
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


@dataclass
class Window:
    id: int
    title: str
    wm_class: tuple[str, ...]  # (instance, class)
    pid: int | None
    x: int
    y: int
    width: int
    height: int
    mapped: bool

    @property
    def hex_id(self) -> str:
        return hex(self.id)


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
        return _read_lines(self.stdout_path)

    def stderr_lines(self) -> list[str]:
        return _read_lines(self.stderr_path)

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
        status = _stop_process(self.process, scaled(timeout))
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
        self._compositor: subprocess.Popen | None = None
        self.name = name
        self.start_timeout = start_timeout
        self.artifacts = artifacts_dir()
        self.env: dict[str, str] = {}
        self.display: str | None = None
        self.bus_address: str | None = None
        self.start_seconds: float | None = None
        self.stop_seconds: float | None = None
        self._processes: list[tuple[str, subprocess.Popen]] = []
        self._programs: list[Program] = []
        self._screenshots = 0
        self._bus = None
        self.dir: Path | None = None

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
        self.url_log = d / "opened-urls.jsonl"
        self.tray_log = d / "tray.jsonl"
        self.url_log.touch()
        self.tray_log.touch()
        pulse = d / "pulse"
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XAUTHORITY")}
        env.update({
            "HOME": str(d / "home"), "XDG_CONFIG_HOME": str(d / "config"), "XDG_DATA_HOME": str(d / "data"),
            "XDG_CACHE_HOME": str(d / "cache"), "XDG_STATE_HOME": str(d / "state"),
            "XDG_RUNTIME_DIR": str(d / "runtime"), "XDG_SESSION_TYPE": "x11", "GDK_BACKEND": "x11",
            "PULSE_SERVER": f"unix:{pulse}/native", "PULSE_COOKIE": str(pulse / "cookie"),
            "PULSE_CLIENTCONFIG": str(pulse / "client.conf"), "PULSE_RUNTIME_PATH": str(pulse / "runtime"),
            "PULSE_STATE_PATH": str(pulse / "state"),
            # No accessibility bus or dconf service is started on the session bus.
            "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory",
            "LANG": os.environ.get("LANG") or "C.UTF-8",
        })
        self.env = env
        self._write_url_handler()
        self._write_pulse_config(pulse)

        # Everything that needs nothing else starts at once; then each is awaited.
        display_read, display_write = os.pipe()
        xvfb = self._spawn("xvfb", ["Xvfb", "-displayfd", str(display_write), "-screen", "0", self.screen,
                                    "-nolisten", "tcp", "-noreset", "-dpi", "96", "+extension", "RANDR"],
                           pass_fds=(display_write,))
        os.close(display_write)
        bus_read, bus_write = os.pipe()
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                             f"--address=unix:path={d}/bus", f"--print-address={bus_write}"], pass_fds=(bus_write,))
        os.close(bus_write)
        self._spawn("pulseaudio", ["pulseaudio", "-n", "-F", str(pulse / "server.pa"), "--daemonize=no",
                                   "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
                                   "--realtime=no", "--high-priority=no", "--log-target=stderr"])
        clip = self.speech_file
        espeak = None
        if clip is None and self.speech:
            clip = d / "speech.wav"
            espeak = self._spawn("espeak-ng", ["espeak-ng", "-w", str(clip), self.speech])

        number = self._read_line(display_read, "Xvfb's display number", deadline, xvfb)
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display
        if self.window_manager:
            self._spawn("openbox", ["openbox", "--sm-disable"])

        self.bus_address = self._read_line(bus_read, "the session bus address", deadline)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        watcher = None
        if self.tray_watcher:
            watcher = self._spawn("sni-watcher", [str(HERE / "sni-watcher"), str(self.tray_log)],
                                  stdout=subprocess.PIPE)

        _poll("the PulseAudio server to answer", self._alive(lambda: self._quiet(["pactl", "info"])),
                 max(0.1, deadline - time.monotonic()), interval=0.02)
        if espeak is not None and espeak.wait(max(0.1, deadline - time.monotonic())) != 0:
            raise HarnessError(f"espeak-ng failed:\n{_tail(self._log('espeak-ng'))}")
        if clip is not None:
            self._start_speech(clip)
        # A fresh null sink holds a new feeder back ~2 s unless it is resumed only
        # once the feeder is connected.
        if clip is not None:
            _poll("the speech feeder to connect", self._alive(self._feeder_connected),
                     max(0.1, deadline - time.monotonic()), interval=0.02)
        self.pactl("suspend-sink", SPEECH_SINK, "0")

        if watcher is not None:
            self._read_line(watcher.stdout.fileno(), "the StatusNotifierWatcher", deadline, watcher)
        if self.window_manager:
            _poll("openbox to manage the screen",
                     self._alive(lambda: "window id #" in self._quiet(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])),
                     max(0.1, deadline - time.monotonic()), interval=0.02)
        if self.compositor:
            self.start_compositor(max(0.1, deadline - time.monotonic()))

    def _alive(self, probe: Callable[[], Any]) -> Callable[[], Any]:
        """probe, failing at once when a service of the session has died."""
        def checked():
            for what, process in self._processes:
                if process.poll() is not None and what not in ("espeak-ng",):
                    raise HarnessError(f"{what} ended with status {process.returncode}; "
                                       f"the end of {self._log(what)}:\n{_tail(self._log(what))}")
            return probe()
        return checked

    def _start_speech(self, clip: Path) -> None:
        raw = ["-t", "raw", "-r", str(self.microphone_rate), "-c", str(self.microphone_channels)]
        raw += {"s16le": ["-e", "signed", "-b", "16"], "s32le": ["-e", "signed", "-b", "32"],
                "float32le": ["-e", "floating-point", "-b", "32"], "u8": ["-e", "unsigned", "-b", "8"],
                "s24le": ["-e", "signed", "-b", "24"]}[self.microphone_format]
        sox = self._spawn("speech-sox", ["sox", "-q", "-D", str(clip), *raw, "-", "pad", "0", "0.5", "repeat", "-"],
                          stdout=subprocess.PIPE)
        self._spawn("speech-pacat", ["pacat", "--playback", "--raw", f"--device={SPEECH_SINK}",
                                     f"--format={self.microphone_format}", f"--rate={self.microphone_rate}",
                                     f"--channels={self.microphone_channels}", "--client-name=e2e-speech",
                                     "--latency-msec=50"], stdin=sox.stdout)
        sox.stdout.close()

    def _feeder_connected(self) -> bool:
        sinks = {line.split("\t")[0]: line.split("\t")[1]
                 for line in self._quiet(["pactl", "list", "short", "sinks"]).splitlines() if "\t" in line}
        index = next((i for i, n in sinks.items() if n == SPEECH_SINK), None)
        return any(line.split("\t")[1] == index
                   for line in self._quiet(["pactl", "list", "short", "sink-inputs"]).splitlines() if "\t" in line)

    def stop(self) -> None:
        began = time.monotonic()
        for program in self._programs:
            program.stop()
        if self._bus is not None:
            self._bus.close_sync(None)
            self._bus = None
        for _, process in reversed(self._processes):
            _stop_process(process, timeout=scaled(3))
            for stream in (process.stdout, process.stdin):
                if stream:
                    stream.close()
        self._processes.clear()
        if self.dir:
            sandbox.remove_tree(self.dir)
            self.dir = None
        try:
            os.rmdir("/tmp/.X11-unix")  # Xvfb leaves it; another display may still use it
        except OSError:
            pass
        self.stop_seconds = time.monotonic() - began

    # --- compositing ---------------------------------------------------------

    def composited(self) -> bool:
        """Whether a compositing manager owns the screen's _NET_WM_CM_S0
        selection, which is how GDK tells a composited screen."""
        xlib = ctypes.CDLL("libX11.so.6")
        xlib.XOpenDisplay.restype = ctypes.c_void_p
        xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        xlib.XInternAtom.restype = ctypes.c_ulong
        xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xlib.XGetSelectionOwner.restype = ctypes.c_ulong
        xlib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = xlib.XOpenDisplay(self.display.encode())
        if not display:
            raise HarnessError(f"cannot open the display {self.display}")
        try:
            return xlib.XGetSelectionOwner(display, xlib.XInternAtom(display, b"_NET_WM_CM_S0", 0)) != 0
        finally:
            xlib.XCloseDisplay(display)

    def start_compositor(self, timeout: float | None = None) -> None:
        if self._compositor is not None:
            raise HarnessError("the compositing manager runs already")
        self._compositor = self._spawn("xcompmgr", ["xcompmgr"])
        _poll("the compositing manager to take the screen", self._alive(self.composited),
              timeout if timeout is not None else scaled(WAIT), interval=0.02)

    def stop_compositor(self) -> None:
        if self._compositor is None:
            raise HarnessError("no compositing manager runs")
        process, self._compositor = self._compositor, None
        self._processes = [(what, p) for what, p in self._processes if p is not process]
        _stop_process(process, timeout=scaled(3))
        _poll("the compositing manager to leave the screen", lambda: not self.composited(), scaled(WAIT),
              interval=0.02)

    # --- pieces --------------------------------------------------------------

    def _log(self, what: str) -> Path:
        return self.artifacts / f"{self.name}-{what}.log"

    def _spawn(self, what: str, argv: list[str], *, stdout=None, stdin=None, pass_fds=()) -> subprocess.Popen:
        with open(self._log(what), "ab") as log:
            process = subprocess.Popen(argv, env=self.env, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                       stdout=stdout if stdout is not None else log, stderr=log,
                                       pass_fds=pass_fds)
        self._processes.append((what, process))
        return process

    def _read_line(self, fd: int, what: str, deadline: float, process: subprocess.Popen | None = None) -> str:
        """One line written to fd by a starting service; its fd is closed after."""
        data = b""
        try:
            while b"\n" not in data:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise HarnessError(f"timed out waiting for {what}")
                ready, _, _ = select.select([fd], [], [], min(remaining, 0.5))
                if ready:
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        status = None
                        if process is not None:
                            try:
                                status = process.wait(scaled(2))
                            except subprocess.TimeoutExpired:
                                pass
                        name = next((n for n, p in self._processes if p is process), what)
                        raise HarnessError(f"no {what}: it ended with status {status}\n"
                                           f"{_tail(self._log(name)) if process else ''}")
                    data += chunk
        finally:
            if process is None or process.stdout is None or process.stdout.fileno() != fd:
                os.close(fd)
        return data.split(b"\n", 1)[0].decode().strip()

    def _quiet(self, argv: list[str]) -> str:
        result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                encoding="utf-8", errors="replace")
        return result.stdout if result.returncode == 0 else ""

    def _write_url_handler(self) -> None:
        def quoted(arg: str) -> str:
            # The Exec line's own quoting, then the desktop file's escaping of backslashes.
            if not arg.isprintable():
                raise HarnessError(f"cannot put {arg!r} in a desktop file's Exec line")
            inner = re.sub(r'(["`$\\])', r"\\\1", arg).replace("%", "%%")
            return '"' + inner.replace("\\", "\\\\") + '"'
        types = [f"x-scheme-handler/{scheme}" for scheme in self.url_schemes]
        entry = (f"[Desktop Entry]\nType=Application\nName=Velmora e2e URL recorder\nNoDisplay=true\n"
                 f"Exec={quoted(str(HERE / 'url-recorder'))} {quoted(str(self.url_log))} %u\n"
                 f"MimeType={''.join(t + ';' for t in types)}\n")
        (self.dir / "data" / "applications" / URL_HANDLER_ID).write_text(entry, encoding="utf-8")
        defaults = "".join(f"{t}={URL_HANDLER_ID}\n" for t in types)
        (self.dir / "config" / "mimeapps.list").write_text(
            f"[Default Applications]\n{defaults}\n[Added Associations]\n{defaults.replace('.desktop', '.desktop;')}",
            encoding="utf-8")

    def _write_pulse_config(self, pulse: Path) -> None:
        (pulse / "client.conf").write_text(f"autospawn = no\ndefault-server = unix:{pulse}/native\n",
                                           encoding="utf-8")
        def properties(description: str) -> str:
            escaped = description.replace("\\", "\\\\").replace('"', '\\"').replace("'", "\\'")
            return f"'device.description=\"{escaped}\"'"
        spec = f"rate={self.microphone_rate} channels={self.microphone_channels} format={self.microphone_format}"
        (pulse / "server.pa").write_text(
            f"load-module module-native-protocol-unix socket={pulse}/native auth-anonymous=1\n"
            f"load-module module-null-sink sink_name={SPEAKERS} sink_properties={properties('Test Speakers')}\n"
            f"load-module module-null-sink sink_name={SPEECH_SINK} {spec} "
            f"sink_properties={properties('Speech feed')}\n"
            f"load-module module-remap-source source_name={MICROPHONE} master={SPEECH_SINK}.monitor "
            f"source_properties={properties(self.microphone)}\n"
            f"set-default-sink {SPEAKERS}\n"
            f"set-default-source {MICROPHONE}\n"
            f"suspend-sink {SPEECH_SINK} 1\n",
            encoding="utf-8")

    # --- helpers for tests -----------------------------------------------------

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
        if isinstance(argv, str):
            argv = shlex.split(argv)
        result = subprocess.run(argv, env=self._env_with(env), stdin=subprocess.DEVNULL, capture_output=True,
                                encoding="utf-8", errors="replace", timeout=scaled(timeout), **kwargs)
        if check and result.returncode != 0:
            raise HarnessError(f"{shlex.join(argv)} exited with {result.returncode}:\n{result.stderr}{result.stdout}")
        return result

    def pactl(self, *args: str) -> str:
        return self.run(["pactl", *args]).stdout

    def xdotool(self, *args: str) -> str:
        return self.run(["xdotool", *args]).stdout

    def _env_with(self, overrides: Mapping | None) -> dict[str, str]:
        env = dict(self.env)
        for key, value in (overrides or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = str(value)
        return env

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
        program = Program(self, [path, *args], self._env_with(env), unique, str(cwd) if cwd else None)
        self._programs.append(program)
        return program

    def screenshot(self, name: str = "screen", window: Window | int | None = None) -> Path:
        """A PNG of the whole screen, or of one window, in the artifacts folder."""
        self._screenshots += 1
        safe = re.sub(r"[^A-Za-z0-9._-]+", "-", name).strip("-") or "screen"
        path = self.artifacts / f"{self.name}-{self._screenshots:02d}-{safe}.png"
        target = "root" if window is None else hex(window.id if isinstance(window, Window) else window)
        self.run(["import", "-silent", "-window", target, str(path)])
        return path

    def find_windows(self, *, title: str | None = None, wm_class: str | None = None, pid: int | None = None,
                     only_visible: bool = True) -> list[Window]:
        """Client windows (those with a WM_CLASS) whose title and WM_CLASS instance or
        class match the regular expressions (re.search), and whose _NET_WM_PID is pid;
        all criteria together."""
        # One pass over the tree finds the few windows with a class; the window
        # manager's frames and the toolkits' helper windows have none.
        tree = self.run(["xwininfo", "-root", "-tree"], check=False).stdout
        candidates = [int(m.group(1), 16) for m in
                      re.finditer(r'^\s*(0x[0-9a-f]+) .*: \("[^"]*" "[^"]*"\)\s+\d+x\d+', tree, re.M)]
        windows = []
        for window_id in candidates:
            info = self.window_info(window_id)
            if info is None or not info.wm_class or (only_visible and not info.mapped):
                continue
            if title is not None and not re.search(title, info.title):
                continue
            if wm_class is not None and not any(re.search(wm_class, name) for name in info.wm_class):
                continue
            if pid is not None and info.pid != pid:
                continue
            windows.append(info)
        return windows

    def wait_for_window(self, *, timeout: float = WAIT, **criteria) -> Window:
        found = wait_for(f"a window with {criteria}", lambda: self.find_windows(**criteria), timeout)
        return found[0]

    def window_info(self, window_id: int) -> Window | None:
        geometry = self.run(["xwininfo", "-id", str(window_id)], check=False).stdout
        if not geometry:
            return None

        def number(label):
            match = re.search(rf"{label}:\s+(-?\d+)", geometry)
            return int(match.group(1)) if match else 0
        props = self.xprop(window_id, "WM_CLASS", "_NET_WM_PID", "_NET_WM_NAME", "WM_NAME")
        title_match = re.search(r'^_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$', props, re.M) or \
            re.search(r'^WM_NAME\([A-Z_]+\) = "(.*)"$', props, re.M)
        class_match = re.search(r"WM_CLASS\(STRING\) = (.*)", props)
        pid_match = re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", props)
        title = re.sub(r'\\(["\\])', r"\1", title_match.group(1)) if title_match else ""
        return Window(id=window_id, title=title,
                      wm_class=tuple(re.findall(r'"([^"]*)"', class_match.group(1))) if class_match else (),
                      pid=int(pid_match.group(1)) if pid_match else None,
                      x=number("Absolute upper-left X"), y=number("Absolute upper-left Y"),
                      width=number("Width"), height=number("Height"),
                      mapped="IsViewable" in geometry)

    def xprop(self, window: Window | int | str, *properties: str) -> str:
        """xprop's text for a window (or "root")."""
        target = ["-root"] if window == "root" else ["-id", str(window.id if isinstance(window, Window) else window)]
        return self.run(["xprop", *target, *properties], check=False).stdout

    def opened_urls(self) -> list[str]:
        """The URLs the default URL handler was asked to open, oldest first."""
        return [entry["url"] for entry in self.opened_url_entries()]

    def opened_url_entries(self) -> list[dict]:
        """What the default URL handler recorded, oldest first: {"time" (time.time()
        when it ran), "url", "argv"}."""
        return _read_json_lines(self.url_log)

    def wait_for_opened_url(self, pattern: str = "", timeout: float = WAIT) -> str:
        """The first opened URL that the regular expression matches (search)."""
        regex = re.compile(pattern)
        return wait_for(f"the URL handler to be given a URL matching {pattern!r}",
                        lambda: next((u for u in self.opened_urls() if regex.search(u)), None) or None, timeout)

    def dbus_call(self, destination: str, path: str, interface: str, method: str, signature: str | None = None,
                  args: Iterable = (), timeout: float = WAIT) -> Any:
        """A method call on the session bus; the reply unpacked into Python values
        (signature is that of args, e.g. "(ss)")."""
        from gi.repository import Gio, GLib
        if self._bus is None:
            self._bus = Gio.DBusConnection.new_for_address_sync(
                self.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        parameters = GLib.Variant(signature, tuple(args)) if signature else None
        reply = self._bus.call_sync(destination, path, interface, method, parameters, None,
                                    Gio.DBusCallFlags.NONE, int(scaled(timeout) * 1000), None)
        return reply.unpack() if reply is not None else None

    def tray_item(self) -> dict | None:
        """The newest tray item still registered, or None."""
        current = None
        for entry in self.tray_items():
            if entry["event"] == "registered":
                current = entry
            elif current and (entry["service"], entry["path"]) == (current["service"], current["path"]):
                current = None
        return current

    def tray_property(self, name: str, item: dict | None = None) -> Any:
        """A property of the tray item (org.kde.StatusNotifierItem): Title, XAyatanaLabel, IconName, ..."""
        item = item or self._require_tray_item()
        return self.dbus_call(item["service"], item["path"], "org.freedesktop.DBus.Properties", "Get", "(ss)",
                              ("org.kde.StatusNotifierItem", name))[0]

    def tray_menu(self, item: dict | None = None) -> list[dict]:
        """The tray item's menu entries in order (submenus flattened, with "depth"):
        {"id", "depth", "label", "enabled", "visible", "type", ...} as dbusmenu gives them."""
        item = item or self._require_tray_item()
        _, layout = self.dbus_call(item["service"], item["path"] + "/Menu", "com.canonical.dbusmenu", "GetLayout",
                                   "(iias)", (0, -1, []))
        entries = []

        def walk(node, depth):
            entry_id, properties, children = node
            if depth:
                entries.append({"id": entry_id, "depth": depth, **properties})
            for child in children:
                walk(child, depth + 1)
        walk(layout, 0)
        return entries

    def click_tray_menu(self, label: str, item: dict | None = None) -> None:
        """Clicks the menu entry whose label is label (mnemonic underscores ignored)."""
        item = item or self._require_tray_item()
        entries = self.tray_menu(item)
        match = next((e for e in entries if e.get("label", "").replace("_", "") == label.replace("_", "")), None)
        if match is None:
            raise HarnessError(f"no tray menu entry {label!r}; the menu has {[e.get('label') for e in entries]}")
        self.dbus_call(item["service"], item["path"] + "/Menu", "com.canonical.dbusmenu", "Event", "(isvu)",
                       (match["id"], "clicked", _variant("i", 0), 0))

    def _require_tray_item(self) -> dict:
        item = self.tray_item()
        if item is None:
            raise HarnessError(f"no tray item is registered; the watcher saw {self.tray_items()}")
        return item

    def tray_items(self) -> list[dict]:
        """Items the StatusNotifierWatcher saw: {"event": "registered"|"unregistered",
        "sender", "service", "path", "time"}."""
        return _read_json_lines(self.tray_log)

    def wait_for_tray_item(self, timeout: float = WAIT) -> dict:
        return wait_for("a tray item to register",
                        lambda: next((i for i in self.tray_items() if i["event"] == "registered"), None), timeout)


def _variant(signature: str, value: Any):
    from gi.repository import GLib
    return GLib.Variant(signature, value)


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
