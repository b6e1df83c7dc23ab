"""What the services of a desktop session share: waiting for something, and the
processes they start, with their logs in the artifacts folder and the session's
environment, which each service completes as it comes up."""

from __future__ import annotations

import json
import os
import select
import shlex
import signal
import subprocess
import time
from pathlib import Path
from typing import Any, Callable, Mapping

from sandbox import scaled
from standin import WAIT


class HarnessError(RuntimeError):
    """A failure that waiting longer cannot mend; wait_for passes it on at once."""


def wait_for(what: str, probe: Callable[[], Any], timeout: float = WAIT, interval: float = 0.05) -> Any:
    """Calls probe() until it returns something truthy, and returns that. On the
    deadline (timeout seconds, stretched by the time scale) raises TimeoutError
    naming what was awaited and the last value seen (or the last exception probe
    raised). A HarnessError from probe ends the wait."""
    return poll(what, probe, scaled(timeout), interval)


def poll(what: str, probe: Callable[[], Any], timeout: float, interval: float = 0.05) -> Any:
    """wait_for with a timeout that is not stretched."""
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


def remaining(deadline: float) -> float:
    return max(0.1, deadline - time.monotonic())


def read_lines(path: Path) -> list[str]:
    try:
        return path.read_text(encoding="utf-8", errors="replace").splitlines()
    except FileNotFoundError:
        return []


def read_json_lines(path: Path) -> list[dict]:
    return [json.loads(line) for line in read_lines(path) if line.strip()]


def tail(path: Path, lines: int = 15) -> str:
    return "\n".join(read_lines(path)[-lines:])


def stop_process(process: subprocess.Popen, timeout: float = 5.0, sig: int = signal.SIGTERM) -> int:
    if process.poll() is None:
        try:
            process.send_signal(sig)
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


class Processes:
    """The session's service processes, each logging to NAME-WHAT.log in the
    artifacts folder, all run in env."""

    def __init__(self, artifacts: Path, name: str):
        self.artifacts = artifacts
        self.name = name
        self.env: dict[str, str] = {}
        self._running: list[tuple[str, subprocess.Popen]] = []

    def log(self, what: str) -> Path:
        return self.artifacts / f"{self.name}-{what}.log"

    def spawn(self, what: str, argv: list[str], *, stdout=None, stdin=None, pass_fds=()) -> subprocess.Popen:
        with open(self.log(what), "ab") as log:
            process = subprocess.Popen(argv, env=self.env, stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                       stdout=stdout if stdout is not None else log, stderr=log,
                                       pass_fds=pass_fds)
        self._running.append((what, process))
        return process

    def end(self, process: subprocess.Popen) -> None:
        """Stops one of them before the session ends."""
        self._running = [(what, p) for what, p in self._running if p is not process]
        stop_process(process, timeout=scaled(3))

    def end_all(self) -> None:
        """Stops them, the last started first."""
        for _, process in reversed(self._running):
            stop_process(process, timeout=scaled(3))
            for stream in (process.stdout, process.stdin):
                if stream:
                    stream.close()
        self._running.clear()

    def alive(self, probe: Callable[[], Any]) -> Callable[[], Any]:
        """probe, failing at once when a service of the session has died."""
        def checked():
            for what, process in self._running:
                if process.poll() is not None and what not in ("espeak-ng",):
                    raise HarnessError(f"{what} ended with status {process.returncode}; "
                                       f"the end of {self.log(what)}:\n{tail(self.log(what))}")
            return probe()
        return checked

    def read_line(self, fd: int, what: str, deadline: float, process: subprocess.Popen | None = None) -> str:
        """One line written to fd by a starting service; its fd is closed after."""
        data = b""
        try:
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError(f"timed out waiting for {what}")
                ready, _, _ = select.select([fd], [], [], min(left, 0.5))
                if ready:
                    chunk = os.read(fd, 4096)
                    if not chunk:
                        status = None
                        if process is not None:
                            try:
                                status = process.wait(scaled(2))
                            except subprocess.TimeoutExpired:
                                pass
                        name = next((n for n, p in self._running if p is process), what)
                        raise HarnessError(f"no {what}: it ended with status {status}\n"
                                           f"{tail(self.log(name)) if process else ''}")
                    data += chunk
        finally:
            if process is None or process.stdout is None or process.stdout.fileno() != fd:
                os.close(fd)
        return data.split(b"\n", 1)[0].decode().strip()

    def quiet(self, argv: list[str]) -> str:
        """A command's standard output, or nothing when it failed."""
        result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                encoding="utf-8", errors="replace")
        return result.stdout if result.returncode == 0 else ""

    def run(self, argv: list[str] | str, *, check: bool = True, timeout: float = 60.0, env: Mapping | None = None,
            **kwargs) -> subprocess.CompletedProcess:
        """Runs a command in the session's environment; output captured as text."""
        if isinstance(argv, str):
            argv = shlex.split(argv)
        result = subprocess.run(argv, env=self.env_with(env), stdin=subprocess.DEVNULL, capture_output=True,
                                encoding="utf-8", errors="replace", timeout=scaled(timeout), **kwargs)
        if check and result.returncode != 0:
            raise HarnessError(f"{shlex.join(argv)} exited with {result.returncode}:\n{result.stderr}{result.stdout}")
        return result

    def env_with(self, overrides: Mapping | None) -> dict[str, str]:
        """The session's environment with overrides (None removes a variable)."""
        env = dict(self.env)
        for key, value in (overrides or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = str(value)
        return env
