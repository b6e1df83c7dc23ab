"""The program's windows: a close request hides the main window and the program
goes on; a second launch exits at once and brings the same window back; the
dictation overlay exists from start-up, hidden, with the hints it can carry
while unmapped."""

import re
import sys
import time

from e2e import Checks, Desktop, StandIn, app_host, wait_for
from shell_support import STARTUP, PageDriver, atoms, process_windows, unexpected_lines

checks = Checks()
check = checks.check

APPLICATION_ID = "velmora.desktop"
APPLICATION_PATH = "/velmora/desktop"
# A second launch exits at once; still running after this long, it hangs.
SECOND_LAUNCH_LIMIT = 30.0


def main_loop_answers(desktop) -> bool:
    """Whether the program's main loop answers a call: GApplication serves its
    actions there, so whatever the loop was doing before has run."""
    try:
        desktop.dbus_call(APPLICATION_ID, APPLICATION_PATH, "org.gtk.Actions", "List")
        return True
    except Exception as error:  # GLib.Error: no answer, or no such name any more
        print(f"the program's main loop did not answer: {error}", flush=True)
        return False


def active_window(desktop) -> int | None:
    found = re.search(r"window id # (0x[0-9a-f]+)", desktop.xprop("root", "_NET_ACTIVE_WINDOW"))
    return int(found.group(1), 16) if found else None


def hidden_overlay(desktop, program):
    """Hidden, the overlay's X window already carries what GTK sets before the
    first map: its visual, its decorations and its type. The state hints
    (above, all desktops, skip taskbar and pager, no input) are only set on
    mapping, so the overlay test checks them on a shown overlay."""
    overlays = [w for w in process_windows(desktop, program.pid).values() if w.title == "Dictation"]
    if not check(len(overlays) == 1, f"expected one overlay window titled Dictation, found {overlays}"):
        return
    overlay = overlays[0]
    check(not overlay.mapped, "the overlay is on screen at start-up")
    info = desktop.run(["xwininfo", "-id", str(overlay.id)]).stdout
    check("Map State: IsUnMapped" in info, f"the overlay's map state: {info}")
    check(re.search(r"Depth: 32\b", info), "the overlay has no visual with alpha, so it cannot be transparent")
    props = desktop.xprop(overlay)
    motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
    fields = [int(v, 16) for v in motif.group(1).split(", ")] if motif else []
    # flags bit 1: decorations given; the decorations field 0: none.
    check(len(fields) >= 3 and fields[0] & 0x2 and fields[2] == 0, f"_MOTIF_WM_HINTS: {fields}")
    check(atoms(props, "_NET_WM_WINDOW_TYPE") == ["_NET_WM_WINDOW_TYPE_NOTIFICATION"],
          f"the overlay's window type: {atoms(props, '_NET_WM_WINDOW_TYPE')}")
    check("WM_STATE(WM_STATE)" not in props, "the window manager manages the hidden overlay")


def close_hides(desktop, driver, program, window) -> dict:
    page = driver.ping()
    # Alt+F4 is openbox's Close: it sends WM_DELETE_WINDOW, as the title bar's button does.
    check(active_window(desktop) == window.id, "the main window is not the active one before the close")
    desktop.xdotool("key", "--clearmodifiers", "alt+F4")
    try:
        wait_for("the main window to be unmapped", lambda: not desktop.window_info(window.id).mapped)
    except TimeoutError:
        check(False, "the close request left the main window on screen")
    check(main_loop_answers(desktop) and program.running,
          f"the program stopped after the close request, status {program.returncode}")
    check(desktop.window_info(window.id) is not None, "the main window was destroyed, not hidden")
    check("WM_STATE(WM_STATE)" not in desktop.xprop(window, "WM_STATE"), "the main window is not withdrawn")
    # The page lives on behind the hidden window.
    after = driver.ping()
    check(after["id"] == page["id"] and not after["leaving"],
          "the page was reloaded or lost when the window was hidden")
    return page


def second_launch(desktop, service, driver, program, window, page, name):
    began = time.monotonic()
    second = desktop.start_program(name=name)
    try:
        status = second.wait(SECOND_LAUNCH_LIMIT)
        check(status == 0, f"{name} exited with {status}")
        print(f"{name} exited after {time.monotonic() - began:.2f} s", flush=True)
    except TimeoutError:
        check(False, f"{name} still runs after {SECOND_LAUNCH_LIMIT} s")
        second.stop()
    try:
        wait_for("the main window back on screen", lambda: desktop.window_info(window.id).mapped)
        wait_for("the main window to be the active one", lambda: active_window(desktop) == window.id)
    except TimeoutError as error:
        check(False, f"after {name}: {error}")
    check(main_loop_answers(desktop), f"after {name} the first instance's main loop does not answer")
    visible = [w for w in process_windows(desktop, program.pid).values() if w.mapped]
    check([w.id for w in visible] == [window.id], f"after {name} the windows on screen are {visible}")
    after = driver.ping()
    check(after["id"] == page["id"] and not after["leaving"], f"{name} reloaded the page")
    check(len(service.requests(host=app_host(), path="/en-us/signin")) == 1, f"{name} loaded the sign-in page again")
    check(program.running, f"the first instance exited after {name}")
    check(desktop.run(["pgrep", "-x", "velmora-desktop"], check=False).stdout.split() == [str(program.pid)],
          f"after {name} more than one instance runs")


def main():
    with StandIn() as service, Desktop(screen="1600x1200x24") as desktop:
        driver = PageDriver(service)
        program = desktop.start_program()
        window = desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=STARTUP)
        driver.loaded(timeout=STARTUP)
        hidden_overlay(desktop, program)
        page = close_hides(desktop, driver, program, window)
        desktop.screenshot("after the close request")
        second_launch(desktop, service, driver, program, window, page, "second-launch-while-hidden")
        desktop.screenshot("after the second launch")
        second_launch(desktop, service, driver, program, window, page, "second-launch-while-shown")
        check(not unexpected_lines(program), f"the program wrote to standard error: {unexpected_lines(program)}")
    return checks.finish("the windows behave")


if __name__ == "__main__":
    sys.exit(main())
