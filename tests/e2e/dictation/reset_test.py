"""A page load ends whatever dictation the old page had going: started by the
shortcut (the watchdog then stays quiet and the main window stays behind) or
reported as recording (the tray item is retitled back); the overlay hides
either way. Then the tray's Quit ends the program with status 0."""

import sys
import time

from dictation_support import DEFAULT_KEYS, LIMIT, Checks, Desktop, Dictation, MapWatch, StandIn, tap, wait_for

checks = Checks()
check = checks.check

ANSWER_LIMIT = 2.5
WATCHDOG_LINE = "[dictation] the page did not answer the shortcut"


def load_during_a_press(app, desktop, watch):
    """The page leaves as soon as the press reaches it, well inside the
    watchdog's limit."""
    app.focus_elsewhere()
    app.answer(pressed={"go": "/en-us/dashboard?after-press"})
    loads = len(app.values("loaded"))
    tap(desktop, *DEFAULT_KEYS)
    # The old page leaves before it can report the press: the new page shows it had it.
    app.loaded(after=loads)
    seen = time.monotonic()
    check(app.page["href"].endswith("?after-press"), f"the page after the press is {app.page['href']}")
    check(app.dictate_label() == "Start dictation", f"after the load the tray reads {app.dictate_label()!r}")
    # Past the watchdog's limit, counted from after the press.
    time.sleep(max(0.0, seen + ANSWER_LIMIT + 0.5 - time.monotonic()))
    check(WATCHDOG_LINE not in app.program.stderr_lines(), "the watchdog acted after the page load")
    check(not app.focused(), "the main window came forward after the page load")
    # The press's show and the load's hide may follow so closely that the
    # window manager never maps the overlay; either way it must be gone now.
    check(watch.unmaps() == watch.maps() and not app.overlay_mapped(),
          f"the overlay is still on screen after the load: {watch.lines()}")


def load_while_recording(app, watch):
    check(app.invoke("report_dictation_phase", {"phase": "recording", "label": "Listening"}) ==
          {"ok": True, "value": None}, "recording was refused")
    app.wait_for_dictate_label("Stop dictation")
    wait_for("the overlay to show", lambda: watch.maps() > watch.unmaps(), LIMIT)
    loads = len(app.values("loaded"))
    # The page leaves before it could report the command done.
    app.send({"do": "go", "url": "/en-us/dashboard?while-recording"})
    app.loaded(after=loads)
    try:
        app.wait_for_dictate_label("Start dictation")
        wait_for("the overlay to hide", lambda: watch.unmaps() == watch.maps(), LIMIT)
    except TimeoutError as error:
        check(False, f"after a load while recording: {error}")


def quit_from_the_tray(app, desktop):
    desktop.click_tray_menu("Quit")
    try:
        status = app.program.wait(LIMIT)
        check(status == 0, f"Quit ended the program with status {status}")
    except TimeoutError:
        check(False, f"the program still runs {LIMIT:g} s after Quit")
        return
    try:
        wait_for("the tray item to go", lambda: desktop.tray_item() is None, LIMIT)
    except TimeoutError:
        check(False, f"the tray item outlived the program: {desktop.tray_items()}")
    left = desktop.find_windows(pid=app.program.pid, only_visible=False)
    check(not left, f"windows left after Quit: {left}")


def main():
    with StandIn() as service, Desktop(speech=None) as desktop:
        app = Dictation(service, desktop)
        desktop.wait_for_tray_item(LIMIT)
        watch = MapWatch(desktop, app.overlay())
        load_during_a_press(app, desktop, watch)
        load_while_recording(app, watch)
        unexpected = app.unexpected_lines()
        check(not unexpected, f"the program wrote {unexpected}")
        quit_from_the_tray(app, desktop)
    return checks.finish("a page load resets dictation, and Quit quits")


if __name__ == "__main__":
    sys.exit(main())
