"""The page chooses the shortcut: configure_dictation replaces it (the old keys
then reach the page as ordinary typing, the new ones as the shortcut), refuses
texts its rules reject with the one refusal, puts the old one back when the
X server refuses the new one, and releases it. A combination another X client
holds when the program starts leaves the program without a shortcut, and
start-up goes on."""

import os
import re
import sys
import tempfile
from pathlib import Path

from dictation_support import (ALT_L, CONTROL_L, DEFAULT_KEYS, KEY_D, KEY_K, LIMIT, NO_RELEASE_KEY_LINE, SHIFT_L, START_UP_LINES, Checks,
                               Desktop, Dictation, StandIn, tap, wait_for)

checks = Checks()
check = checks.check

DIGIT_5 = 14
NULL = {"ok": True, "value": None}
LABELS = {"starting": "Starting\u2026", "listening": "Listening", "tray_start": "Start dictation",
          "tray_stop": "Stop dictation"}
# Labels sent with a refused shortcut: they must not be stored.
UNSTORED = dict(LABELS, tray_start="Never shown")
COMBINATIONS = {
    "Control+Shift+KeyD": (CONTROL_L, SHIFT_L, KEY_D),
    "Control+Alt+KeyK": (CONTROL_L, ALT_L, KEY_K),
    "Control+Alt+Digit5": (CONTROL_L, ALT_L, DIGIT_5),
}
KEY_NAMES = {KEY_D: "KeyD", KEY_K: "KeyK", DIGIT_5: "Digit5"}
# Refused by the program's own rules, whatever the X server could do.
REFUSED = ["Shift+KeyD", "KeyD", "Control+Space", "Alt+Escape", "Control+Alt+Enter", "Command+KeyV",
           "Control+Shift+KeyZ", "CommandOrControl+KeyC", "Control+F25", "Control+F0", "Control+ArrowUp",
           "Control+keyd", "Control+ KeyD", "Control+Alt+Numpad5", "Hyper+KeyD", "Control+Shift", "Control+Foo", ""]
TAKEN = "the shortcut {} is already taken by another application"


def refusal(text: str) -> str:
    return f'shortcut "{text}" cannot be registered system-wide'


def configure(app, hotkey=..., labels=LABELS):
    args = {"labels": labels}
    if hotkey is not ...:
        args["hotkey"] = hotkey
    return app.invoke("configure_dictation", args)


def keys_reach(app, shortcuts: set[str], name: str) -> None:
    """Taps every combination with the main window focused: those in shortcuts
    must reach the page as the shortcut (a key-down and a key-up), the others
    as ordinary typing."""
    for text, keys in COMBINATIONS.items():
        states, typed = app.tapped(keys, KEY_NAMES[keys[-1]])
        if text in shortcuts:
            check(states == ["pressed", "released"] and not typed,
                  f"{name}: {text} should be the shortcut; the page received {states} and {typed} typed")
        else:
            check(states == [] and typed == 1,
                  f"{name}: {text} should be ordinary typing; the page received {states} and {typed} typed")


def new_lines(app, since: int) -> list[str]:
    return app.program.stderr_lines()[since:]


def replacing(app):
    app.focus_main()
    keys_reach(app, {"Control+Shift+KeyD"}, "at start")
    lines = len(app.program.stderr_lines())
    check(configure(app, "Control+Alt+KeyK") == NULL, "Control+Alt+KeyK was refused")
    check(new_lines(app, lines) == ["[dictation] shortcut Control+Alt+KeyK"],
          f"replacing the shortcut wrote {new_lines(app, lines)}")
    keys_reach(app, {"Control+Alt+KeyK"}, "after the replacement")

    lines = len(app.program.stderr_lines())
    for text in REFUSED:
        got = configure(app, text, UNSTORED)
        check(got == {"ok": False, "error": refusal(text)}, f"configuring {text!r} answered {got}")
    check(new_lines(app, lines) == [], f"the refusals wrote {new_lines(app, lines)}")
    check(app.dictate_label() == "Start dictation", f"a refused call stored its labels: {app.dictate_label()!r}")
    keys_reach(app, {"Control+Alt+KeyK"}, "after the refusals")


def the_server_refuses(app):
    """Texts the rules accept but the X server cannot grab: the previous shortcut
    is registered again and nothing is stored."""
    cases = [
        # The default keyboard map puts nothing on F19.
        ("Control+Alt+F19", "the key F19 is not on the current keyboard map"),
        # openbox holds Super+D.
        ("Super+KeyD", TAKEN.format("Super+KeyD")),
    ]
    lines = len(app.program.stderr_lines())
    for text, error in cases:
        got = configure(app, text, UNSTORED)
        check(got == {"ok": False, "error": f"could not register the shortcut: {error}"},
              f"configuring {text!r} answered {got}")
    check(new_lines(app, lines) == [], f"the failed registrations wrote {new_lines(app, lines)}")
    check(app.dictate_label() == "Start dictation", f"a failed call stored its labels: {app.dictate_label()!r}")
    keys_reach(app, {"Control+Alt+KeyK"}, "after the X server's refusals")


def releasing(app):
    lines = len(app.program.stderr_lines())
    check(configure(app) == NULL, "configure_dictation without a shortcut was refused")
    check(configure(app, None) == NULL, "configure_dictation with a null shortcut was refused")
    check(new_lines(app, lines) == ["[dictation] shortcut released"],
          f"releasing wrote {new_lines(app, lines)} (the second call has nothing to release)")
    keys_reach(app, set(), "after the release")

    lines = len(app.program.stderr_lines())
    check(configure(app, "Control+Alt+Digit5") == NULL, "Control+Alt+Digit5 was refused")
    check(configure(app, "Control+Alt+Digit5", dict(LABELS, tray_start="Dictate")) == NULL,
          "configuring the same shortcut again was refused")
    check(new_lines(app, lines) == ["[dictation] shortcut Control+Alt+Digit5"],
          f"registering after a release, then the same text again, wrote {new_lines(app, lines)}")
    app.wait_for_dictate_label("Dictate")
    keys_reach(app, {"Control+Alt+Digit5"}, "registered after a release")


def answer_every_press(app):
    """An answered press leaves the watchdog nothing to write, so standard
    error holds only what configuring writes."""
    app.answer(pressed=("recording", "Listening"), released=("idle", ""))


def configuration():
    with StandIn() as service, Desktop(speech=None) as desktop:
        app = Dictation(service, desktop)
        answer_every_press(app)
        replacing(app)
        the_server_refuses(app)
        releasing(app)
        lines = app.program.stderr_lines()
        check(lines == [*START_UP_LINES, "[dictation] shortcut Control+Alt+KeyK", "[dictation] shortcut released",
                        "[dictation] shortcut Control+Alt+Digit5"], f"standard error: {lines}")
        check(app.program.running, f"the program ended with {app.program.returncode}")


class Holder:
    """shortcut_probe: another X client holding combinations."""

    def __init__(self, desktop, *shortcuts):
        self.fifo = Path(tempfile.mkdtemp(prefix="holder-")) / "commands"
        os.mkfifo(self.fifo)
        self.program = desktop.start_program(os.environ["VELMORA_E2E_SHORTCUT_PROBE"],
                                             [str(self.fifo), *shortcuts], name="holder")
        self.program.wait_for_stdout(r"^ready$", LIMIT)
        for text in shortcuts:
            self.program.wait_for_stdout(rf"^registered {re.escape(text)}$", LIMIT)

    def pressed(self) -> list[str]:
        return [line for line in self.program.stdout_lines() if line.startswith(("pressed ", "released "))]


def held_at_start():
    with StandIn() as service, Desktop(speech=None) as desktop:
        holder = Holder(desktop, "Control+Shift+KeyD")
        app = Dictation(service, desktop, name="velmora-desktop-after-holder")
        answer_every_press(app)
        expected = "[dictation] default shortcut unavailable: " + TAKEN.format("Control+Shift+KeyD")
        check(app.program.stderr_lines() == [expected, NO_RELEASE_KEY_LINE], f"with the keys held elsewhere the program wrote "
                                                        f"{app.program.stderr_lines()}")
        try:
            desktop.wait_for_tray_item(LIMIT)
        except TimeoutError:
            check(False, "no tray item after the shortcut was refused")
        check(app.focused(), "the main window is not the active one")
        # The holder gets the keys; the page neither the shortcut nor the typing.
        since = app.mark()
        tap(desktop, *DEFAULT_KEYS)
        wait_for("the holder to get the keys", lambda: len(holder.pressed()) >= 2, LIMIT)
        events = [e for e in app.settle(since) if e["kind"] == "dictation" or e.get("code") == "KeyD"]
        check(events == [], f"keys held by another client reached the page: {events}")
        check(holder.pressed() == ["pressed Control+Shift+KeyD", "released Control+Shift+KeyD"],
              f"the holder got {holder.pressed()}")

        # Nothing was recorded, so nothing is put back or released later.
        got = configure(app, "Control+Shift+KeyD")
        check(got == {"ok": False, "error": "could not register the shortcut: " + TAKEN.format("Control+Shift+KeyD")},
              f"registering the held keys answered {got}")
        lines = len(app.program.stderr_lines())
        check(configure(app) == NULL and new_lines(app, lines) == [],
              f"with no shortcut, configuring none wrote {new_lines(app, lines)}")
        holder.program.stop()
        # The X server lets the holder's grabs go once it has seen the client leave.
        try:
            wait_for("the freed keys to register", lambda: configure(app, "Control+Shift+KeyD") == NULL, LIMIT)
        except TimeoutError:
            check(False, "once free, the keys could not be registered")
        check(new_lines(app, lines) == ["[dictation] shortcut Control+Shift+KeyD"],
              f"registering the freed keys wrote {new_lines(app, lines)}")
        keys_reach(app, {"Control+Shift+KeyD"}, "once the holder has gone")
        lines = app.program.stderr_lines()
        check(lines == [expected, NO_RELEASE_KEY_LINE, "[dictation] shortcut Control+Shift+KeyD"],
              f"standard error: {lines}")
        check(app.program.running, f"the program ended with {app.program.returncode}")


def main():
    configuration()
    held_at_start()
    return checks.finish("the shortcut follows the page's configuration")


if __name__ == "__main__":
    sys.exit(main())
