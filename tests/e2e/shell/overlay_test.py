"""The dictation overlay as the program builds it, shown by overlay_preview
(the program under test here): its page in each state (pixels of
screenshots), the hints of the shown window (size, above the others, on every
desktop, no frame, never focused, out of the taskbar and pager) and clicks
passing through it to the window below.

Without a compositing manager the window is cut to the pill, so around it the
window below shows through unchanged, and the pill's 95 % background shows
premultiplied. Under one (xcompmgr) the whole window is blended over what lies
below, the pill's shadow included; the overlay follows the compositing
manager's start and end while it runs."""

import re
import signal
import sys
from collections import Counter

from e2e import Checks, Desktop, HarnessError, wait_for
from shell_support import STARTUP, atoms, colour_counts, count_near, hex_colour, near, read_rgb, size_hints

checks = Checks()
check = checks.check

POSITION = (400, 700)
INNER_SIZE = (420, 64)
# A window that reports its clicks, under the overlay.
BELOW_GEOMETRY = "640x320+300+600"

PILL = (14, 22, 40)
GREY_DOT = (146, 150, 158)
RED = hex_colour("#f43f5e")
TEAL = hex_colour("#5eead4")
WHITE = (255, 255, 255)
# The mark's centre from the pill's left end: 14 px of padding, half the 10 px mark.
DOT_OFFSET = 19
# The pill's edge pixels, blended with the clear ground, lie this far beyond
# the box of its full colour.
EDGE = 3
# The 95 % pill blended by a compositing manager over xev's white window.
PILL_ON_WHITE = (27, 35, 53)
# Columns at each end of the overlay that the pill's shadow does not reach.
FAR_ENDS = 60


def pill_box(pixels):
    """(left, top, right, bottom) of the pill's background in the region, or None."""
    points = [(x, y) for y, row in enumerate(pixels) for x, pixel in enumerate(row) if near(pixel, PILL, 3)]
    if not points:
        return None
    xs, ys = [x for x, _ in points], [y for _, y in points]
    return min(xs), min(ys), max(xs), max(ys)


def changed_around(pixels, below, box) -> tuple[int, int]:
    """(pixels, black ones) that differ from the window below outside the pill's
    box and its edge; with no box, anywhere in the region."""
    changed = black = 0
    for y, row in enumerate(pixels):
        for x, pixel in enumerate(row):
            if box and box[0] - EDGE <= x <= box[2] + EDGE and box[1] - EDGE <= y <= box[3] + EDGE:
                continue
            if not near(pixel, below[y][x], 2):
                changed += 1
                black += near(pixel, (0, 0, 0), 8)
    return changed, black


def look(pixels, below=None) -> dict:
    """What a screenshot of the overlay's region shows; given the region's
    pixels before the overlay came, also what changed around the pill."""
    counts = colour_counts(pixels)
    box = pill_box(pixels)
    dot = None
    if box:
        x, y = box[0] + DOT_OFFSET, (box[1] + box[3]) // 2
        dot = sorted(pixels[y + dy][x + dx] for dy in (-1, 0, 1) for dx in (-1, 0, 1))[4]
    # The label is looked for on the pill only: the window below may be white.
    on_pill = colour_counts([row[box[0]:box[2] + 1] for row in pixels[box[1]:box[3] + 1]]) if box else Counter()
    seen = {"pill": count_near(counts, PILL, 3), "label": count_near(on_pill, WHITE, 30),
            "red": count_near(counts, RED, 12), "teal": count_near(counts, TEAL, 12),
            "teal-ish": count_near(counts, TEAL, 40), "dot": dot, "box": box}
    if below is not None:
        seen["changed around"], seen["black around"] = changed_around(pixels, below, box)
    return seen


def shows_pill(seen, dot) -> bool:
    return seen["pill"] > 1500 and seen["label"] > 15 and seen["dot"] is not None and near(seen["dot"], dot, 12)


# (state, label, what the screenshot must show, said in words); the dot is
# sampled at its centre, where the spinner of "transcribing" is hollow.
STATES = [
    ("starting", "Starting…", lambda seen: shows_pill(seen, GREY_DOT) and not seen["red"] and not seen["teal-ish"],
     "the pill, its label and a grey dot"),
    ("recording", "Listening", lambda seen: shows_pill(seen, RED) and seen["red"] >= 30 and not seen["teal-ish"],
     "the pill, its label and a #f43f5e dot"),
    ("transcribing", "Transcribing…",
     lambda seen: shows_pill(seen, PILL) and not seen["red"] and 1 <= seen["teal-ish"] < 40,
     "the pill, its label and a hollow spinner with a #5eead4 arc"),
    ("inserted", "Inserted", lambda seen: shows_pill(seen, TEAL) and seen["teal"] >= 40 and not seen["red"],
     "the pill, its label and a #5eead4 dot"),
    ("hidden", "", lambda seen: not seen["pill"] and not seen["label"] and not seen["red"] and not seen["teal-ish"],
     "no pill at all"),
]


def overlay_window(desktop, preview):
    return desktop.wait_for_window(title="^Dictation$", pid=preview.pid, timeout=STARTUP)


def wait_for_look(desktop, name, window, expected, below=None, looker=look):
    """Screenshots until the overlay's region satisfies expected(looker(pixels,
    below)); the last one is kept under name. Answers (satisfied, look)."""
    last = {}

    def probe():
        if "shot" in last:
            last["shot"].unlink()
        last["shot"] = desktop.screenshot(name)
        last["seen"] = looker(read_rgb(last["shot"], window.x, window.y, window.width, window.height), below)
        return expected(last["seen"])
    try:
        wait_for(f"the overlay to show {name}", probe, interval=0.1)
        return True, last["seen"]
    except TimeoutError:
        return False, last["seen"]


def pill_centre(window, seen):
    left, top, right, bottom = seen["box"]
    return window.x + (left + right) // 2, window.y + (top + bottom) // 2


def start_below(desktop):
    below = desktop.start_program("/usr/bin/xev", ["-geometry", BELOW_GEOMETRY, "-event", "button"], name="below")
    # xev sets no WM_CLASS, so the harness's window search cannot see it.
    found = wait_for("the window below", lambda: re.search(
        r"Window id: (0x[0-9a-f]+)", desktop.run(["xwininfo", "-name", "Event Tester"], check=False).stdout))
    return below, int(found.group(1), 16)


def presses(below) -> list[str]:
    return [line for line in below.stdout_lines() if line.startswith("ButtonPress event")]


def shown_window_hints(desktop, window, below_id):
    check((window.x, window.y) == POSITION, f"the overlay is at {window.x},{window.y}, not {POSITION}")
    check((window.width, window.height) == INNER_SIZE,
          f"the shown overlay is {window.width}x{window.height}, expected {INNER_SIZE[0]}x{INNER_SIZE[1]}")
    props = desktop.xprop(window)
    state = atoms(props, "_NET_WM_STATE")
    for hint in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
        check(hint in state, f"_NET_WM_STATE lacks {hint}: {state}")
    # openbox keeps a sticky window on desktop 0xFFFFFFFF instead of listing _NET_WM_STATE_STICKY.
    check("_NET_WM_DESKTOP(CARDINAL) = 4294967295" in props, "the overlay is not on every desktop")
    check("Client accepts input or input focus: False" in props, "WM_HINTS lets the overlay take the focus")
    check("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0" in props, "the window manager framed the overlay")
    check(atoms(props, "_NET_WM_WINDOW_TYPE") == ["_NET_WM_WINDOW_TYPE_NOTIFICATION"], "not a notification window")
    hints = size_hints(props)
    check(hints.get("minimum size") == hints.get("maximum size") == INNER_SIZE,
          f"the overlay's size hints (not resizable, {INNER_SIZE}): {hints}")
    active = desktop.xprop("root", "_NET_ACTIVE_WINDOW")
    check(hex(window.id) not in active, "the overlay took the focus")
    # Activating the window below does not bring it over the overlay.
    desktop.xdotool("windowactivate", str(below_id))
    stacking = [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", desktop.xprop("root", "_NET_CLIENT_LIST_STACKING"))]
    check(below_id in stacking and window.id in stacking and stacking.index(window.id) > stacking.index(below_id),
          f"the overlay is not above the active window: stacking {[hex(w) for w in stacking]}")


def click_reaches(desktop, below, below_id, point) -> bool:
    """Whether a click at point reaches the window below. A second click, on a
    part of that window nothing covers, follows it: X delivers the two in order,
    so once the second has arrived, the first has too if it ever will."""
    before = len(presses(below))
    desktop.xdotool("mousemove", str(point[0]), str(point[1]), "click", "1")
    window = desktop.window_info(below_id)
    desktop.xdotool("mousemove", str(window.x + 10), str(window.y + 10), "click", "1")
    wait_for("the window below to report the uncovered click", lambda: len(presses(below)) > before)
    return len(presses(below)) - before == 2


def region_below(desktop, name):
    """The overlay's region of the screen before the overlay is shown, once the
    window below has drawn itself there: else "the window below shows through"
    could not be told from black."""
    last = {}

    def drawn():
        if "shot" in last:
            last["shot"].unlink()
        last["shot"] = desktop.screenshot(name)
        last["pixels"] = read_rgb(last["shot"], POSITION[0], POSITION[1], *INNER_SIZE)
        black = count_near(colour_counts(last["pixels"]), (0, 0, 0), 8)
        return black < INNER_SIZE[0] * INNER_SIZE[1] // 10
    try:
        wait_for("the window below to draw itself", drawn, interval=0.1)
    except TimeoutError:
        check(False, f"the region below the overlay stays black: {colour_counts(last['pixels']).most_common(3)}")
    return last["pixels"]


def states_and_click_through(desktop, below, below_id):
    under = region_below(desktop, "below the overlay")
    preview = desktop.start_program(None, [str(POSITION[0]), str(POSITION[1])] +
                                    [f"{state}:{text}" for state, text, _, _ in STATES], name="overlay-preview")
    window = overlay_window(desktop, preview)
    for index, (state, text, expected, described) in enumerate(STATES):
        applied = preview.wait_for_stdout(rf"^applied {index} (.*)$").group(1)
        check(applied == (f"visible {state}|{text}" if state != "hidden" else "|"),
              f"{state}: the page answered {applied!r}")
        window = desktop.window_info(window.id)
        satisfied, seen = wait_for_look(desktop, f"overlay {state}", window,
                                        lambda seen: expected(seen) and not seen["changed around"], under)
        print(f"{state}: {seen}", flush=True)
        check(satisfied, f"{state}: expected {described} with the window below unchanged around it; "
                         f"the screenshot shows {seen}")
        if index == 0:
            shown_window_hints(desktop, window, below_id)
        if state == "recording" and satisfied:
            check(click_reaches(desktop, below, below_id, pill_centre(window, seen)),
                  "a click on the pill did not reach the window below")
        preview.send_signal(signal.SIGUSR1)
    check(preview.running, f"overlay_preview exited with {preview.returncode}")
    preview.stop()


def clickable_control(desktop, below, below_id):
    """The same click on an overlay whose click-through was turned off again
    must not reach the window below; else the check above proves nothing."""
    preview = desktop.start_program(None, [str(POSITION[0]), str(POSITION[1]), "--clickable",
                                              "recording:Listening"], name="overlay-preview-clickable")
    window = overlay_window(desktop, preview)
    preview.wait_for_stdout(r"^applied 0 ")
    satisfied, seen = wait_for_look(desktop, "clickable overlay", window, STATES[1][2])
    if check(satisfied, f"the clickable overlay did not show its pill: {seen}"):
        check(not click_reaches(desktop, below, below_id, pill_centre(window, seen)),
              "with click-through off the click still reached the window below: the check cannot tell")
    preview.stop()


def close_request_is_ignored(desktop):
    """A window manager's close (wmctrl sends _NET_CLOSE_WINDOW, openbox then
    WM_DELETE_WINDOW) must leave the overlay whole: it shows the next state."""
    preview = desktop.start_program(None, [str(POSITION[0]), str(POSITION[1]), "recording:Listening",
                                           "inserted:Inserted"], name="overlay-preview-close")
    window = overlay_window(desktop, preview)
    preview.wait_for_stdout(r"^applied 0 ", timeout=20)
    desktop.run(["wmctrl", "-i", "-c", hex(window.id)])
    preview.send_signal(signal.SIGUSR1)
    try:
        applied = preview.wait_for_stdout(r"^applied 1 (.*)$", timeout=20).group(1)
        check(applied == "visible inserted|Inserted", f"after the close request the page answered {applied!r}")
    except (TimeoutError, HarnessError) as error:
        check(False, f"after the close request the overlay's page no longer answers: {error}")
    info = desktop.window_info(window.id)
    if check(info is not None and info.mapped, "the close request took the overlay off the screen"):
        satisfied, seen = wait_for_look(desktop, "overlay after a close request", info, STATES[3][2])
        check(satisfied, f"after the close request the overlay does not show its next state: {seen}")
    check(preview.running, f"overlay_preview exited with {preview.returncode} after the close request")
    preview.stop()


def composited_look(pixels, below) -> dict:
    """What the overlay's region shows under a compositing manager: the pill
    blended over the window below, its shadow under it, and the window's ends."""
    points = [(x, y) for y, row in enumerate(pixels) for x, pixel in enumerate(row) if near(pixel, PILL_ON_WHITE, 4)]
    box = None
    if points:
        xs, ys = [x for x, _ in points], [y for _, y in points]
        box = min(xs), min(ys), max(xs), max(ys)
    width = len(pixels[0])
    ends_changed = sum(1 for y, row in enumerate(pixels) for x, pixel in enumerate(row)
                       if (x < FAR_ENDS or x >= width - FAR_ENDS) and not near(pixel, below[y][x], 6))
    shadow = 0
    if box:
        centre = (box[0] + box[2]) // 2
        shadow = sum(1 for y in range(box[3] + 3, min(box[3] + 8, len(pixels))) for x in range(centre - 20, centre + 20)
                     if all(b - a >= 8 for a, b in zip(pixels[y][x], below[y][x])))
    on_pill = colour_counts([row[box[0]:box[2] + 1] for row in pixels[box[1]:box[3] + 1]]) if box else Counter()
    return {"pill": len(points), "label": count_near(on_pill, WHITE, 30), "box": box,
            "ends changed": ends_changed, "shadow": shadow}


def blended(seen) -> bool:
    return seen["pill"] > 1500 and seen["label"] > 15 and not seen["ends changed"] and seen["shadow"] > 20


def under_a_compositing_manager(desktop, below, below_id):
    """Under a compositing manager the whole window is blended, shadow and all,
    and clicks still pass; when it ends the window is cut to the pill, and when
    it comes back the window is whole again."""
    under = region_below(desktop, "below the composited overlay")
    desktop.start_compositor()
    preview = desktop.start_program(None, [str(POSITION[0]), str(POSITION[1]), "recording:Listening"],
                                    name="overlay-preview-composited")
    window = overlay_window(desktop, preview)
    preview.wait_for_stdout(r"^applied 0 ")
    window = desktop.window_info(window.id)
    satisfied, seen = wait_for_look(desktop, "overlay composited", window, blended, under, composited_look)
    print(f"composited: {seen}", flush=True)
    if check(satisfied, f"under a compositing manager expected the pill blended over the window below with its "
                        f"shadow and the window's ends unchanged; the screenshot shows {seen}"):
        check(click_reaches(desktop, below, below_id, pill_centre(window, seen)),
              "under a compositing manager a click on the pill did not reach the window below")

    desktop.stop_compositor()
    satisfied, seen = wait_for_look(desktop, "overlay after the compositor ended", window,
                                    lambda seen: STATES[1][2](seen) and not seen["changed around"], under)
    print(f"compositor ended: {seen}", flush=True)
    check(satisfied, f"once the compositing manager ended expected the pill alone over the window below; "
                     f"the screenshot shows {seen}")

    desktop.start_compositor()
    satisfied, seen = wait_for_look(desktop, "overlay after the compositor came back", window, blended, under,
                                    composited_look)
    print(f"compositor back: {seen}", flush=True)
    check(satisfied, f"once the compositing manager came back expected the whole window blended again; "
                     f"the screenshot shows {seen}")
    desktop.stop_compositor()
    check(preview.running, f"overlay_preview exited with {preview.returncode}")
    preview.stop()


def main():
    with Desktop(speech=None) as desktop:
        below, below_id = start_below(desktop)
        states_and_click_through(desktop, below, below_id)
        clickable_control(desktop, below, below_id)
        close_request_is_ignored(desktop)
        under_a_compositing_manager(desktop, below, below_id)
        below.stop()
    return checks.finish("the overlay looks and behaves as expected")


if __name__ == "__main__":
    sys.exit(main())
