"""The real shortcut, pressed with XTest: its key-down and key-up reach the
dashboard page, once each however long it is held; a press made while the
main window is unfocused shows the overlay at the bottom centre of the work
area with the starting label, one made while it is focused does not; a press
the page never answers is undone after 2.5 s (the line, the overlay hidden,
the main window back in front), and one the page answers is not."""

import sys
import time

from dictation_support import (CONTROL_L, DEFAULT_KEYS, KEY_D, LIMIT, SHIFT_L, Checks, Desktop, Dictation, MapWatch,
                               StandIn, active_window, press, release, tap, wait_for, work_area)
from overlay_test import STATES, wait_for_look

checks = Checks()
check = checks.check

HOLD_SECONDS = 2.0
ANSWER_LIMIT = 2.5
WATCHDOG_LINE = "[dictation] the page did not answer the shortcut"
OVERLAY_SIZE = (420, 64)
MARGIN = 24
STARTING = STATES[0]


def states(events) -> list[str]:
    return [e["state"] for e in events if e["kind"] == "dictation"]


def watchdog_lines(app) -> int:
    return app.program.stderr_lines().count(WATCHDOG_LINE)


def answered(app, count: int) -> list[dict]:
    """The page's first count answers to the program's events."""
    def probe():
        found = app.values("answered")
        return found if len(found) >= count else None
    return wait_for(f"{count} answers of the page", probe, LIMIT)


def presses_reach_the_page(app, desktop, watch):
    """Focused: a tap and a long hold each reach the page as one key-down and
    one key-up, and the overlay never shows."""
    maps = watch.maps()
    app.answer(pressed=("recording", "Listening"), released=("idle", ""))
    answers = len(app.values("answered"))
    since = app.mark()
    tap(desktop, *DEFAULT_KEYS)
    got = states(app.settle(since))
    check(got == ["pressed", "released"], f"a tap of the shortcut reached the page as {got}")

    since = app.mark()
    press(desktop, *DEFAULT_KEYS)
    app.wait_for_states(["pressed"], since)
    time.sleep(HOLD_SECONDS)  # the length of the hold, not a wait for anything
    release(desktop, KEY_D, SHIFT_L, CONTROL_L)
    got = states(app.settle(since))
    check(got == ["pressed", "released"], f"the shortcut held {HOLD_SECONDS:g} s reached the page as {got}")

    results = [a["result"] for a in answered(app, answers + 4)[answers:]]
    check(all(r == {"ok": True, "value": None} for r in results), f"the page's reports were answered {results}")
    app.wait_for_dictate_label("Start dictation")
    app.answer(pressed=None, released=None)
    # A map would have been reported long before: the hold lasted 2 s.
    check(watch.maps() == maps, f"with the main window focused the overlay showed: {watch.lines()}; the page's "
                                f"focus changes meanwhile: {[v['focused'] for v in app.values('focus')]}")


def focused_press_is_undone(app, desktop):
    """Focused, a press still moves to Starting (the watchdog undoes it) but no
    overlay shows: the map count at the end of the test shows that."""
    before = watchdog_lines(app)
    began = time.monotonic()
    tap(desktop, *DEFAULT_KEYS)
    wait_for("the watchdog's line", lambda: watchdog_lines(app) > before, LIMIT)
    waited = time.monotonic() - began
    check(waited >= ANSWER_LIMIT, f"the watchdog gave up after {waited:.2f} s, before {ANSWER_LIMIT} s")
    check(app.focused(), "the main window lost the focus")


def expected_position(desktop) -> tuple[int, int]:
    x, y, width, height = work_area(desktop)
    return x + (width - OVERLAY_SIZE[0]) // 2, y + height - OVERLAY_SIZE[1] - MARGIN


def unfocused_tap(app, desktop, watch, name, look=False) -> bool:
    """Unfocused, a tap shows the overlay at the bottom centre (with the
    starting state when look); answers whether it showed."""
    app.focus_elsewhere()
    other = active_window(desktop)
    maps = watch.maps()
    since = app.mark()
    tap(desktop, *DEFAULT_KEYS)
    got = app.wait_for_states(["pressed", "released"], since)
    check(got == ["pressed", "released"], f"{name}: the page received {got}")
    try:
        wait_for("the overlay to map", lambda: watch.maps() > maps, LIMIT)
    except TimeoutError:
        return check(False, f"{name}: an unfocused press did not show the overlay")
    overlay = desktop.window_info(watch.window.id)
    expected = expected_position(desktop)
    check((overlay.x, overlay.y) == expected,
          f"{name}: the overlay is at {overlay.x},{overlay.y}, not at the bottom centre {expected} "
          f"(work area {work_area(desktop)})")
    check((overlay.width, overlay.height) == OVERLAY_SIZE, f"{name}: the overlay is {overlay.width}x{overlay.height}")
    if look:
        satisfied, seen = wait_for_look(desktop, f"{name} overlay starting", overlay, STARTING[2])
        check(satisfied, f"{name}: the overlay does not show {STARTING[3]}: {seen}")
    check(active_window(desktop) == other, f"{name}: the overlay took the focus")
    return True


def unanswered_press(app, desktop, watch):
    """The overlay's first show, for a press the page does not answer."""
    began = time.monotonic()
    before = watchdog_lines(app)
    if not unfocused_tap(app, desktop, watch, "the first unfocused press"):
        return
    wait_for("the watchdog's line", lambda: watchdog_lines(app) > before, LIMIT)
    waited = time.monotonic() - began
    check(waited >= ANSWER_LIMIT, f"the watchdog gave up after {waited:.2f} s, before {ANSWER_LIMIT} s")
    try:
        wait_for("the overlay to unmap", lambda: watch.unmaps() >= watch.maps(), LIMIT)
        wait_for("the main window to be active", app.focused, LIMIT)
    except TimeoutError as error:
        check(False, f"after the watchdog: {error}")
    check(desktop.window_info(app.window.id).mapped, "the main window is not on screen after the watchdog")
    desktop.screenshot("after the watchdog")


def answered_press(app, desktop, watch):
    """A report of "starting" within the limit stands the watchdog down, though
    the phase is still Starting; the overlay stays, so it is looked at here."""
    app.answer(pressed=("starting", "Starting\u2026"))
    before = watchdog_lines(app)
    answers = len(app.values("answered"))
    if not unfocused_tap(app, desktop, watch, "a later unfocused press", look=True):
        return
    answered(app, answers + 1)
    # Past the watchdog's limit: it must not act.
    time.sleep(ANSWER_LIMIT + 1)
    check(watchdog_lines(app) == before, "the watchdog acted on a press the page answered")
    check(watch.unmaps() < watch.maps(), "the overlay hid though the page reported starting")
    check(not app.focused(), "the main window came forward though the page answered")
    app.answer(pressed=None)
    check(app.invoke("report_dictation_phase", {"phase": "idle", "label": ""}) == {"ok": True, "value": None},
          "the page could not report idle")
    wait_for("the overlay to unmap", lambda: watch.unmaps() >= watch.maps(), LIMIT)


def main():
    with StandIn() as service, Desktop(speech=None) as desktop:
        app = Dictation(service, desktop)
        watch = MapWatch(desktop, app.overlay())
        unanswered_press(app, desktop, watch)
        presses_reach_the_page(app, desktop, watch)
        focused_press_is_undone(app, desktop)
        answered_press(app, desktop, watch)
        # xev reports in the order the server made them: two shows, both unfocused.
        check(watch.lines() == ["MapNotify", "UnmapNotify"] * 2,
              f"over the whole test the overlay's map events were {watch.lines()}, not two shows")
        unexpected = app.unexpected_lines(WATCHDOG_LINE)
        check(watchdog_lines(app) == 2 and not unexpected,
              f"standard error: {app.program.stderr_lines()}")
        check(app.program.running, f"the program ended with {app.program.returncode}")
    return checks.finish("shortcut presses, the overlay and the watchdog behave")


if __name__ == "__main__":
    sys.exit(main())
