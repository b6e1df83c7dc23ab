"""The page's phase reports and the tray: each phase retitles the tray's
dictate item and, with the main window unfocused, shows its state in the
overlay or hides it; parked and error bring the main window forward; refused
reports change nothing; with the main window focused no phase shows the
overlay. The tray's menu sends the page "toggle", brings a hidden or
minimised main window back, and takes the page's own labels."""

import sys

from dictation_support import LIMIT, Checks, Desktop, Dictation, MapWatch, StandIn, wait_for
from overlay_test import STATES, wait_for_look

checks = Checks()
check = checks.check

LOOKS = {state: (expected, described) for state, _, expected, described in STATES}
NULL = {"ok": True, "value": None}
UNKNOWN = {"ok": False, "error": "unknown dictation phase"}
TOO_LONG = {"ok": False, "error": "dictation label is too long"}
MENU = [("Start dictation", None), ("Open Velmora", None), (None, "separator"), ("Quit", None)]

# (phase, label, tray item, overlay state): the overlay follows each in turn.
SHOWN = [
    ("recording", "Listening", "Stop dictation", "recording"),
    ("transcribing", "Transcribing\u2026", "Start dictation", "transcribing"),
    ("inserted", "Inserted", "Start dictation", "inserted"),
]
# Reports refused while recording: nothing may change.
REFUSED = [
    ({"phase": "Idle", "label": ""}, UNKNOWN),
    ({"phase": "IDLE", "label": ""}, UNKNOWN),
    ({"phase": " idle", "label": ""}, UNKNOWN),
    ({"phase": "paused", "label": ""}, UNKNOWN),
    ({"phase": "", "label": ""}, UNKNOWN),
    ({"phase": "idle", "label": "a" * 161}, TOO_LONG),
    ({"phase": "idle", "label": "\u00e9" * 161}, TOO_LONG),
    ({"phase": "idle", "label": "\U0001f3a4" * 161}, TOO_LONG),
]
# Accepted at the limit, counted in characters, not bytes; `code` is accepted and unused.
AT_THE_LIMIT = [
    {"phase": "recording", "label": "Listening", "code": None},
    {"phase": "recording", "label": "\U0001f3a4" * 160, "code": "E_LONG"},
    {"phase": "recording", "label": "\u00e9" * 160},
]


def report(app, phase, label, **more):
    return app.invoke("report_dictation_phase", dict(phase=phase, label=label, **more))


def menu_shape(app):
    return [(entry.get("label"), entry.get("type")) for entry in app.desktop.tray_menu()]


def overlay_follows(app, desktop, watch):
    app.focus_elsewhere()
    for phase, label, tray, state in SHOWN:
        check(report(app, phase, label) == NULL, f"{phase} was refused")
        try:
            app.wait_for_dictate_label(tray)
        except TimeoutError:
            check(False, f"after {phase} the tray's dictate item reads {app.dictate_label()!r}, not {tray!r}")
        try:
            wait_for("the overlay to show", lambda: watch.maps() > watch.unmaps(), LIMIT)
        except TimeoutError:
            check(False, f"{phase}: the overlay is not on screen")
            continue
        expected, described = LOOKS[state]
        satisfied, seen = wait_for_look(desktop, f"overlay {phase}", desktop.window_info(watch.window.id), expected)
        check(satisfied, f"{phase}: the overlay does not show {described}: {seen}")
        if phase == "recording":
            refusals_change_nothing(app, desktop, watch)
    check(report(app, "idle", "left over") == NULL, "idle was refused")
    try:
        wait_for("the overlay to hide", lambda: watch.unmaps() == watch.maps(), LIMIT)
    except TimeoutError:
        check(False, "idle did not hide the overlay")


def refusals_change_nothing(app, desktop, watch):
    for args, expected in REFUSED:
        got = app.invoke("report_dictation_phase", args)
        check(got == expected, f"report {args['phase']!r} with a label of {len(args['label'])} characters "
                               f"answered {got}, expected {expected}")
    check(app.dictate_label() == "Stop dictation", f"after the refusals the tray reads {app.dictate_label()!r}")
    for args in AT_THE_LIMIT:
        got = app.invoke("report_dictation_phase", args)
        check(got == NULL, f"report with a label of {len(args['label'])} characters, code {args.get('code')!r}: {got}")
    # The long label fills the pill out to the overlay's width, cut short.
    recording, _ = LOOKS["recording"]
    satisfied, seen = wait_for_look(desktop, "overlay with a label of 160 characters",
                                    desktop.window_info(watch.window.id),
                                    lambda seen: recording(seen) and seen["box"][2] - seen["box"][0] > 360)
    check(satisfied, f"the overlay does not show the long label across its width: {seen}")
    check(watch.unmaps() < watch.maps(), "the overlay hid while recording")


def forward(app, watch, phase, line):
    """Parked and error hide the overlay and bring the main window forward."""
    app.focus_elsewhere()
    check(report(app, "recording", "Listening") == NULL, "recording was refused")
    wait_for("the overlay to show", lambda: watch.maps() > watch.unmaps(), LIMIT)
    check(report(app, phase, "") == NULL, f"{phase} was refused")
    try:
        app.program.wait_for_stderr("^" + line.replace("[", r"\[").replace("]", r"\]") + "$", LIMIT)
        wait_for("the main window to be active", app.focused, LIMIT)
        wait_for("the overlay to hide", lambda: watch.unmaps() == watch.maps(), LIMIT)
    except TimeoutError as error:
        check(False, f"{phase}: {error}")
    app.wait_for_dictate_label("Start dictation")


def focused_shows_nothing(app, watch):
    """Focused, no phase shows the overlay. Then unfocused, the last one does:
    the map events show that nothing was mapped before."""
    check(app.focused(), "the main window is not the active one")
    before = watch.lines()
    for phase, label, _, _ in SHOWN:
        check(report(app, phase, label) == NULL, f"{phase} was refused")
    app.focus_elsewhere()
    wait_for("the overlay to show", lambda: len(watch.lines()) > len(before), LIMIT)
    check(watch.lines()[len(before):] == ["MapNotify"],
          f"while the main window had the focus the overlay's map events were {watch.lines()[len(before):]}")
    check(report(app, "idle", "") == NULL, "idle was refused")
    wait_for("the overlay to hide", lambda: watch.unmaps() == watch.maps(), LIMIT)


def toggles(app, desktop):
    """The dictate item sends the page "toggle" whatever the phase, and the
    toggle itself changes nothing."""
    for phase, tray in (("idle", "Start dictation"), ("recording", "Stop dictation"), ("idle", "Start dictation")):
        check(report(app, phase, "") == NULL, f"{phase} was refused")
        app.wait_for_dictate_label(tray)
        since = app.mark()
        desktop.click_tray_menu(tray)
        got = app.wait_for_states(["toggle"], since)
        check(got == ["toggle"], f"the dictate item ({tray}) sent the page {got}")
        check(app.dictate_label() == tray, f"the toggle retitled the dictate item: {app.dictate_label()!r}")


def own_labels(app, desktop):
    """The page's labels retitle the item; the same shortcut is not registered again."""
    labels = {"starting": "On y va\u2026", "listening": "J'\u00e9coute", "tray_start": "Dicter",
              "tray_stop": "Arr\u00eater la dict\u00e9e"}
    lines = len(app.program.stderr_lines())
    got = app.invoke("configure_dictation", {"hotkey": "CommandOrControl+Shift+KeyD", "labels": labels})
    check(got == NULL, f"configure_dictation answered {got}")
    app.wait_for_dictate_label("Dicter")
    check(report(app, "recording", "") == NULL, "recording was refused")
    app.wait_for_dictate_label(labels["tray_stop"])
    since = app.mark()
    desktop.click_tray_menu(labels["tray_stop"])
    check(app.wait_for_states(["toggle"], since) == ["toggle"], "the retitled item did not send toggle")
    check(report(app, "idle", "") == NULL, "idle was refused")
    app.wait_for_dictate_label("Dicter")
    check(app.program.stderr_lines()[lines:] == [],
          f"configuring the same shortcut wrote {app.program.stderr_lines()[lines:]}")


def open_brings_back(app, desktop):
    for how, hide in (("hidden", lambda: desktop.xdotool("key", "--clearmodifiers", "alt+F4")),
                      ("minimised", lambda: desktop.xdotool("windowminimize", str(app.window.id)))):
        app.focus_main()
        hide()
        try:
            wait_for(f"the main window to be {how}", lambda: not desktop.window_info(app.window.id).mapped, LIMIT)
        except TimeoutError:
            check(False, f"the main window could not be {how}")
            continue
        desktop.click_tray_menu("Open Velmora")
        try:
            wait_for("the main window back on screen", lambda: desktop.window_info(app.window.id).mapped, LIMIT)
            wait_for("the main window to be active", app.focused, LIMIT)
        except TimeoutError as error:
            check(False, f"Open Velmora with the main window {how}: {error}")
    desktop.screenshot("after Open Velmora")


def main():
    with StandIn() as service, Desktop(speech=None) as desktop:
        app = Dictation(service, desktop)
        desktop.wait_for_tray_item(LIMIT)
        check(desktop.tray_property("Title") == "Velmora", f"the tray's title: {desktop.tray_property('Title')!r}")
        check(menu_shape(app) == MENU, f"the tray's menu reads {menu_shape(app)}")
        watch = MapWatch(desktop, app.overlay())
        overlay_follows(app, desktop, watch)
        forward(app, watch, "parked", "[dictation] page reports Parked")
        forward(app, watch, "error", "[dictation] page reports Error")
        focused_shows_nothing(app, watch)
        toggles(app, desktop)
        own_labels(app, desktop)
        open_brings_back(app, desktop)
        unexpected = app.unexpected_lines("[dictation] page reports Parked", "[dictation] page reports Error")
        check(not unexpected, f"the program wrote {unexpected}")
        check(app.program.running, f"the program ended with {app.program.returncode}")
    return checks.finish("the page's reports and the tray behave")


if __name__ == "__main__":
    sys.exit(main())
