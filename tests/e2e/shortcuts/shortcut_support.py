"""What the global-shortcut tests share: a driver for shortcut_probe (commands
through a FIFO, answers and key events read from its standard output), key
events sent by X key code with XTest (x11_keys), the keyboard map read back
from the X server, and failure bookkeeping."""

from __future__ import annotations

import os
import re
import tempfile
from pathlib import Path

from e2e import Checks, wait_for

# X key codes of the physical keys used everywhere (X key code = evdev + 8).
CONTROL_L = 37
SHIFT_L = 50
ALT_L = 64
SUPER_L = 133
CAPS_LOCK = 66
NUM_LOCK = 77

# A shortcut a probe registers first: pressing it and waiting for its release
# line proves that every key event sent before it has been handled. Each probe
# of a test needs its own.
FENCE = "Control+Shift+F12"
FENCE_KEYS = (CONTROL_L, SHIFT_L, 96)
SECOND_FENCE = ("Control+Shift+F11", (CONTROL_L, SHIFT_L, 95))

# Generous: the machine may be a loaded 2-core one.
TIMEOUT = 30


class Probe:
    """One shortcut_probe: its own X client and its own application."""

    def __init__(self, desktop, shortcuts=(), name="shortcut_probe", fence=(FENCE, FENCE_KEYS)):
        self.desktop = desktop
        self.fence, self.fence_keys = fence
        folder = Path(tempfile.mkdtemp(prefix="shortcut-probe-"))
        self.fifo = folder / "commands"
        os.mkfifo(self.fifo)
        self.program = desktop.start_program(args=[str(self.fifo), self.fence, *shortcuts], name=name)
        self.cursor = 0
        self.expect(r"^ready$")
        self.lines_at_start = self.program.stdout_lines()

    def lines(self) -> list[str]:
        return self.program.stdout_lines()

    def expect(self, pattern: str, timeout: float = TIMEOUT) -> re.Match:
        """The next line after the cursor that matches; the cursor moves past it."""
        regex = re.compile(pattern)

        def probe():
            if not self.program.running:
                raise AssertionError(f"{self.program.name} exited with {self.program.returncode}")
            lines = self.lines()
            for index in range(self.cursor, len(lines)):
                match = regex.search(lines[index])
                if match:
                    return index, match
            return None
        try:
            index, match = wait_for(f"{pattern!r} from {self.program.name}", probe, timeout)
        except TimeoutError as error:
            raise TimeoutError(f"{error}\n--- last lines:\n" + "\n".join(self.lines()[-15:])) from None
        self.cursor = index + 1
        return match

    def command(self, line: str, answer: str) -> re.Match:
        """Sends one command and waits for its answer (a regular expression)."""
        with open(self.fifo, "w") as fifo:
            fifo.write(line + "\n")
        return self.expect(answer)

    def register(self, text: str) -> str | None:
        """None when registered, else the service's error."""
        match = self.command(f"register {text}", rf"^(registered|refused) {re.escape(text)}(: (.*))?$")
        return None if match.group(1) == "registered" else match.group(3)

    def unregister(self, text: str) -> str | None:
        match = self.command(f"unregister {text}", rf"^(unregistered|refused) {re.escape(text)}(: (.*))?$")
        return None if match.group(1) == "unregistered" else match.group(3)

    def raw(self, keycode: int) -> dict:
        match = self.command(f"raw {keycode}", rf"^raw {keycode} presses (\d+) releases (\d+) state (\d+)$")
        return {"presses": int(match.group(1)), "releases": int(match.group(2)), "state": int(match.group(3))}

    def settle(self) -> list[str]:
        """Presses the fence and answers the key-event lines that came before it."""
        start = self.cursor
        tap(self.desktop, *self.fence_keys)
        self.expect(rf"^(second )?pressed {re.escape(self.fence)}$")
        self.expect(rf"^(second )?released {re.escape(self.fence)}$")
        events = self.lines()[start:self.cursor]
        return [line for line in events if self.fence not in line]


def key_events(lines: list[str]) -> list[str]:
    return [line for line in lines if re.match(r"^(second )?(pressed|released) ", line)]


def x11_keys() -> str:
    """The helper that sends key events by key code and grabs combinations."""
    return os.environ["VELMORA_E2E_X11_KEYS"]


def send(desktop, *events: str) -> None:
    """Key events in order: "+37" presses X key code 37, "-37" releases it."""
    desktop.run([x11_keys(), *events])


def tap(desktop, *keycodes: int) -> None:
    """Presses the keys in order, then lets them go in the reverse order."""
    send(desktop, *tap_events(*keycodes))


def tap_events(*keycodes: int) -> list[str]:
    return [f"+{key}" for key in keycodes] + [f"-{key}" for key in reversed(keycodes)]


def press(desktop, *keycodes: int) -> None:
    send(desktop, *(f"+{key}" for key in keycodes))


def release(desktop, *keycodes: int) -> None:
    send(desktop, *(f"-{key}" for key in keycodes))


def keyboard_map(desktop) -> dict:
    """The server's keyboard map, read with xkbcomp: {"keycodes": {name: code}
    (aliases included), "symbols": {name: [keysym, ...]}}."""
    text = desktop.run(["xkbcomp", "-xkb", desktop.env["DISPLAY"], "-"]).stdout
    sections = {match.group(1): match.group(2)
                for match in re.finditer(r'xkb_(\w+)\s+"[^"]*"\s*\{(.*?)\n\};', text, re.S)}
    keycodes = {name: int(code) for name, code in re.findall(r"<([^>]+)>\s*=\s*(\d+);", sections["keycodes"])}
    for alias, target in re.findall(r"alias\s+<([^>]+)>\s*=\s*<([^>]+)>;", sections["keycodes"]):
        if target in keycodes:
            keycodes.setdefault(alias, keycodes[target])
    symbols = {}
    for name, body in re.findall(r"key\s+<([^>]+)>\s*\{(.*?)\};", sections["symbols"], re.S):
        found = []
        for kind, group in re.findall(r"(?:(\w+)\[\w+\]\s*=\s*)?(?<!\w)\[([^\]]*)\]", body):
            if kind in ("", "symbols"):
                found += [symbol.strip() for symbol in group.split(",") if symbol.strip() not in ("", "NoSymbol")]
        symbols[name] = found
    return {"keycodes": keycodes, "symbols": symbols}
