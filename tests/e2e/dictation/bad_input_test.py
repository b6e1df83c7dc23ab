"""Odd input to the two dictation commands: arguments of the wrong shape, texts
with control characters, huge labels and hotkeys, shortcut texts of many
forms, some the X server cannot grab. Each gets its answer, the program keeps
running, the overlay still shows what the page reports, and afterwards the
shortcut that works is exactly the last one accepted."""

import sys

from dictation_support import ALT_L, CONTROL_L, LIMIT, SHIFT_L, Checks, Desktop, Dictation, MapWatch, StandIn, wait_for
from overlay_test import STATES, wait_for_look

checks = Checks()
check = checks.check

NULL = {"ok": True, "value": None}
LABELS_JS = "{starting: 's', listening: 'l', tray_start: 'Start dictation', tray_stop: 'Stop dictation'}"
LABELS = {"starting": "s", "listening": "l", "tray_start": "Start dictation", "tray_stop": "Stop dictation"}


def error(text: str) -> dict:
    return {"ok": False, "error": text}


def invalid(command: str, key: str, message: str) -> dict:
    return error(f"invalid args `{key}` for command `{command}`: {message}")


def missing(command: str, key: str) -> dict:
    return invalid(command, key, f"command {command} missing required key {key}")


def refusal(debug_form: str) -> dict:
    return error(f"shortcut {debug_form} cannot be registered system-wide")


CONFIGURE = "configure_dictation"
REPORT = "report_dictation_phase"
NOT_JSON = "the arguments are not valid JSON"

# (command, arguments as a script expression, or ... for none, the answer).
SHAPES = [
    (CONFIGURE, ..., missing(CONFIGURE, "labels")),
    (CONFIGURE, "null", missing(CONFIGURE, "labels")),
    (CONFIGURE, "[1, 2]", missing(CONFIGURE, "labels")),
    (CONFIGURE, "'Control+Alt+KeyK'", missing(CONFIGURE, "labels")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK'})", missing(CONFIGURE, "labels")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK', labels: null})", missing(CONFIGURE, "labels")),
    (CONFIGURE, f"({{hotkey: 5, labels: {LABELS_JS}}})", invalid(CONFIGURE, "hotkey", "invalid type: integer `5`, "
                                                                                    "expected a string")),
    (CONFIGURE, f"({{hotkey: true, labels: {LABELS_JS}}})",
     invalid(CONFIGURE, "hotkey", "invalid type: boolean `true`, expected a string")),
    (CONFIGURE, f"({{hotkey: ['Control', 'KeyK'], labels: {LABELS_JS}}})",
     invalid(CONFIGURE, "hotkey", "invalid type: sequence, expected a string")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK', labels: ['a', 'b', 'c']})",
     invalid(CONFIGURE, "labels", "invalid length 3, expected struct Labels with 4 elements")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK', labels: ['a', 'b', 'c', 'd', 'e']})",
     invalid(CONFIGURE, "labels", "invalid length 5, expected fewer elements in array")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK', labels: ['a', 'b', 'c', 4]})",
     invalid(CONFIGURE, "labels", "invalid type: integer `4`, expected a string")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK', labels: {starting: 'a', listening: 'b', tray_start: 'c'}})",
     invalid(CONFIGURE, "labels", "missing field `tray_stop`")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK', labels: {starting: 'a', listening: 'b', tray_start: 'c', "
                "tray_stop: 1.5}})",
     invalid(CONFIGURE, "labels", "invalid type: floating point `1.5`, expected a string")),
    (CONFIGURE, "({hotkey: 'Control+Alt+KeyK', labels: 'x'.repeat(50)})",
     invalid(CONFIGURE, "labels", 'invalid type: string "' + "x" * 40 + '\u2026", expected struct Labels')),
    (CONFIGURE, f"({{hotkey: 'Control+Alt+\\ud800', labels: {LABELS_JS}}})", invalid(CONFIGURE, "hotkey", NOT_JSON)),
    (REPORT, ..., missing(REPORT, "phase")),
    (REPORT, "({label: ''})", missing(REPORT, "phase")),
    (REPORT, "({phase: 1, label: ''})", invalid(REPORT, "phase", "invalid type: integer `1`, expected a string")),
    (REPORT, "({phase: 'idle'})", missing(REPORT, "label")),
    (REPORT, "({phase: 'idle', label: null})", missing(REPORT, "label")),
    (REPORT, "({phase: 'idle', label: {}})", invalid(REPORT, "label", "invalid type: map, expected a string")),
    (REPORT, "({phase: 'idle', label: '', code: 7})", invalid(REPORT, "code", "invalid type: integer `7`, "
                                                                             "expected a string")),
    (REPORT, "({phase: 'idle', label: '\\udc00'})", invalid(REPORT, "phase", NOT_JSON)),
    (REPORT, "({phase: 'idle\\u0000', label: ''})", error("unknown dictation phase")),
    (REPORT, "({phase: 'recording\\n', label: ''})", error("unknown dictation phase")),
    (REPORT, "({phase: 'idle'.repeat(2500), label: ''})", error("unknown dictation phase")),
    (REPORT, "({phase: 'idle', label: 'x'.repeat(10000)})", error("dictation label is too long")),
    (REPORT, "({phase: 'idle', label: '\\n'.repeat(161)})", error("dictation label is too long")),
    (REPORT, "({phase: 'idle', label: '', code: 'E'.repeat(10000), extra: {deep: [[[1]]]}})", NULL),
]

# A label that would end the overlay's script call if it were pasted in
# unescaped; it must show as text while the state stays "recording".
SCRIPT_LABEL = "'});window.setDictationState({state:'inserted',label:'x'});({'</script>\u0000\u0007\t\n\"\\"


def shapes(app):
    for command, args, expected in SHAPES:
        got = app.invoke(command) if args is ... else app.invoke(command, args_js=args)
        check(got == expected, f"{command}({args if args is ... else args[:120]}) answered {str(got)[:300]}, "
                               f"expected {str(expected)[:300]}")


def odd_labels(app, desktop, watch):
    app.focus_elsewhere()
    check(app.invoke(REPORT, {"phase": "recording", "label": SCRIPT_LABEL}) == NULL, "the odd label was refused")
    wait_for("the overlay to show", lambda: watch.maps() > watch.unmaps(), LIMIT)
    state, _, expected, described = STATES[1]
    satisfied, seen = wait_for_look(desktop, "overlay with a label like a script", desktop.window_info(watch.window.id),
                                    expected)
    check(satisfied, f"with a label like a script the overlay does not show {described}: {seen}")
    check(app.invoke(REPORT, {"phase": "idle", "label": ""}) == NULL, "idle was refused")
    wait_for("the overlay to hide", lambda: watch.unmaps() == watch.maps(), LIMIT)

    # The page's own texts go to the tray as they are.
    for tray_start in ("\u00c9tat: \u00ab dict\u00e9e \u00bb \U0001f3a4", "tab\there \u0007 bell", "z" * 10_000):
        labels = dict(LABELS, tray_start=tray_start)
        check(app.invoke(CONFIGURE, {"hotkey": "CommandOrControl+Shift+KeyD", "labels": labels}) == NULL,
              f"labels with the tray text {tray_start[:40]!r} were refused")
        try:
            app.wait_for_dictate_label(tray_start)
        except TimeoutError:
            check(False, f"the tray reads {app.dictate_label()[:80]!r}, not {tray_start[:80]!r}")
    check(app.invoke(CONFIGURE, {"hotkey": "CommandOrControl+Shift+KeyD", "labels": LABELS}) == NULL,
          "the plain labels were refused")
    app.wait_for_dictate_label("Start dictation")


F7, F13, PERIOD, SUPER_L = 73, 191, 60, 133
# (text, the answer's error or None when accepted); in order, each accepted one
# replacing the one before.
HOTKEYS = [
    ("Control+Alt+KeyK", None),
    ("CONTROL+ALT+KeyK", None),                      # modifiers in any case
    ("Ctrl+Option+KeyK", None),                      # the same keys under other names
    ("Control+Alt+keyk", 'refusal:"Control+Alt+keyk"'),
    ("Control+Alt+KeyK ", 'refusal:"Control+Alt+KeyK "'),
    ("Control+Alt+KeyK+", 'refusal:"Control+Alt+KeyK+"'),
    ("+KeyK", 'refusal:"+KeyK"'),
    ("Control+Control+KeyK", 'refusal:"Control+Control+KeyK"'),
    ("Control+Alt+F25", 'refusal:"Control+Alt+F25"'),
    ("Control+Alt+F256", 'refusal:"Control+Alt+F256"'),
    ("Control+Alt+\tKeyK", 'refusal:"Control+Alt+\\tKeyK"'),
    ("Control+Alt+Key\u212a", 'refusal:"Control+Alt+Key\u212a"'),   # Kelvin sign, not K
    ("Control+Alt+KeyK\u0301", 'refusal:"Control+Alt+KeyK\\u{301}"'),
    ("Control+Alt+\u0001\u007f\u001b\r\n\u0000\"\\\u200b\u00a0\u2028\ue000",
     'refusal:"Control+Alt+\\u{1}\\u{7f}\\u{1b}\\r\\n\\0\\"\\\\\\u{200b}\\u{a0}\\u{2028}\\u{e000}"'),
    ("Control+Alt+" + "K" * 10_000, 'refusal:"Control+Alt+' + "K" * 10_000 + '"'),
    ("Control+Alt+F07", None),                       # leading zeros: F7
    # Accepted by the program's rules, refused by the X server: the one before comes back.
    ("Control+Alt+F19", "could not register the shortcut: the key F19 is not on the current keyboard map"),
    ("Control+Alt+F24", "could not register the shortcut: the key F24 is not on the current keyboard map"),
    ("Super+KeyD", "could not register the shortcut: the shortcut Super+KeyD is already taken by another application"),
    ("Cmd+Shift+Period", None),
    ("Alt+F13", None),
    ("Control+Alt+F19", "could not register the shortcut: the key F19 is not on the current keyboard map"),
]
# Every combination accepted above, as keys, with the DOM code of the last key.
PRESSES = {
    "Control+Alt+KeyK": ((CONTROL_L, ALT_L, 45), "KeyK"),
    "Control+Alt+F07": ((CONTROL_L, ALT_L, F7), "F7"),
    "Cmd+Shift+Period": ((SUPER_L, SHIFT_L, PERIOD), "Period"),
    "Alt+F13": ((ALT_L, F13), "F13"),
}
SAME_KEYS = {"CONTROL+ALT+KeyK": "Control+Alt+KeyK", "Ctrl+Option+KeyK": "Control+Alt+KeyK"}


def hotkeys(app):
    lines = len(app.program.stderr_lines())
    accepted = []
    for text, answer in HOTKEYS:
        got = app.invoke(CONFIGURE, {"hotkey": text, "labels": LABELS})
        if answer is None:
            expected = NULL
            accepted.append(text)
        elif answer.startswith("refusal:"):
            expected = refusal(answer[len("refusal:"):])
        else:
            expected = error(answer)
        check(got == expected, f"configuring {text[:60]!r} answered {str(got)[:200]}, expected {str(expected)[:200]}")
    written = app.program.stderr_lines()[lines:]
    check(written == [f"[dictation] shortcut {text}" for text in accepted],
          f"the accepted shortcuts {accepted} wrote {[line[:100] for line in written]}")

    # The last accepted one works, and none of the others.
    last = SAME_KEYS.get(accepted[-1], accepted[-1])
    for text, (keys, code) in PRESSES.items():
        states, typed = app.tapped(keys, code)
        if text == last:
            check(states == ["pressed", "released"], f"the last accepted shortcut {text} reached the page as {states}")
        else:
            check(states == [], f"{text}, replaced since, still reached the page as {states}")
    # What is stored is what is registered: configuring it again changes nothing.
    lines = len(app.program.stderr_lines())
    check(app.invoke(CONFIGURE, {"hotkey": accepted[-1], "labels": LABELS}) == NULL,
          f"configuring {accepted[-1]} again was refused")
    check(app.program.stderr_lines()[lines:] == [],
          f"configuring the stored shortcut again wrote {app.program.stderr_lines()[lines:]}")


def main():
    with StandIn() as service, Desktop(speech=None) as desktop:
        app = Dictation(service, desktop)
        app.answer(pressed=("recording", "Listening"), released=("idle", ""))
        desktop.wait_for_tray_item(LIMIT)
        watch = MapWatch(desktop, app.overlay())
        shapes(app)
        odd_labels(app, desktop, watch)
        app.focus_main()
        hotkeys(app)
        check(app.program.running, f"the program ended with {app.program.returncode}")
    return checks.finish("odd input is answered and the shortcut stays as stored")


if __name__ == "__main__":
    sys.exit(main())
