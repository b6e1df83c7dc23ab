"""With GDK_SCALE=2 every size and position the program hands the window
system is in device pixels: the main window is 1280x860 points (2560x1720
pixels) with a minimum of 960x640 points, and the overlay, 420x64 points,
sits at the bottom centre of the work area 24 points above its edge, all
doubled."""

import sys

from dictation_support import LIMIT, Checks, Desktop, Dictation, MapWatch, StandIn, wait_for, work_area
from overlay_test import wait_for_look
from shell_support import size_hints

checks = Checks()
check = checks.check

SCALE = 2
MAIN_SIZE = (1280 * SCALE, 860 * SCALE)
MAIN_MINIMUM = (960 * SCALE, 640 * SCALE)
OVERLAY_SIZE = (420 * SCALE, 64 * SCALE)
MARGIN = 24 * SCALE
# Room for the doubled main window and its frame.
SCREEN = "2880x2000x24"


def main_window(app, desktop):
    def size():
        info = desktop.window_info(app.window.id)
        return info and (info.width, info.height)
    try:
        wait_for("the main window at its size", lambda: size() == MAIN_SIZE, LIMIT)
    except TimeoutError:
        check(False, f"the main window is {size()}, not {MAIN_SIZE}")
    hints = size_hints(desktop.xprop(app.window))
    check(hints.get("minimum size") == MAIN_MINIMUM, f"the main window's minimum size: {hints}")


def overlay(app, desktop):
    app.focus_elsewhere()
    watch = MapWatch(desktop, app.overlay())
    reported = app.invoke("report_dictation_phase", {"phase": "recording", "label": "Listening"})
    check(reported == {"ok": True, "value": None}, f"recording was refused: {reported}")
    wait_for("the overlay to map", lambda: watch.maps() > watch.unmaps(), LIMIT)
    shown = desktop.window_info(watch.window.id)
    x, y, width, height = work_area(desktop)
    expected = (x + (width - OVERLAY_SIZE[0]) // 2, y + height - OVERLAY_SIZE[1] - MARGIN)
    check((shown.width, shown.height) == OVERLAY_SIZE, f"the overlay is {shown.width}x{shown.height}")
    check((shown.x, shown.y) == expected,
          f"the overlay is at {shown.x},{shown.y}, not {expected} (work area {x},{y} {width}x{height})")
    # The page is drawn at the same scale: the recording dot, four times the pixels.
    satisfied, seen = wait_for_look(desktop, "overlay at scale 2", shown, lambda seen: seen["red"] >= 4 * 30)
    check(satisfied, f"the overlay at scale 2 does not show its recording dot: {seen}")


def main():
    with StandIn() as service, Desktop(speech=None, screen=SCREEN) as desktop:
        app = Dictation(service, desktop, env={"GDK_SCALE": str(SCALE)})
        main_window(app, desktop)
        overlay(app, desktop)
        check(app.program.running, f"the program ended with {app.program.returncode}")
    return checks.finish("at scale 2 windows have their sizes and places in device pixels")


if __name__ == "__main__":
    sys.exit(main())
