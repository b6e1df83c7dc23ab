"""The web process dies with SIGKILL while a dictation records: the program
says so in one line, lets the microphone go, puts the tray and the overlay
back at rest, and loads the pages again, so that the main window's page API
works and the overlay shows the next state. A second kill right after goes
the same way, after a short back-off."""

import os
import re
import signal
import sys
import time

from dictation_support import LIMIT, Checks, Desktop, Dictation, MapWatch, StandIn, wait_for
from overlay_test import STATES, wait_for_look

checks = Checks()
check = checks.check

# Crashes this close together count as one run of them, and back off.
BACK_OFF_WITHIN = 60
CRASH_LINE = re.compile(r"^\[shell\] the web process crashed; reloading the pages (now|in (\d+) s)$")
START_CAPTURE = "({deviceId: null, onSamples: new window.__VELMORA__.Channel()})"
RECORDING = STATES[1]


def recording_streams(desktop) -> int:
    """The server's recording streams that a client made (module-made ones have no client)."""
    lines = desktop.pactl("list", "short", "source-outputs").splitlines()
    return len([line for line in lines if len(line.split("\t")) > 2 and line.split("\t")[2] != "-"])


def web_processes(desktop) -> list[int]:
    found = desktop.run(["pgrep", "-f", "WebKitWebProcess"], check=False).stdout
    return [int(pid) for pid in found.split()]


def crash_lines(app) -> list[re.Match]:
    return [m for m in map(CRASH_LINE.match, app.program.stderr_lines()) if m]


def record(app, desktop, watch, round_name):
    """A native capture running and the phase reported as recording, the overlay up."""
    started = app.invoke("start_capture", args_js=START_CAPTURE)
    check(started.get("ok"), f"{round_name}: start_capture failed: {started}")
    wait_for("the recording stream", lambda: recording_streams(desktop) == 1, LIMIT)
    reported = app.invoke("report_dictation_phase", {"phase": "recording", "label": "Listening"})
    check(reported == {"ok": True, "value": None}, f"{round_name}: recording was refused: {reported}")
    app.wait_for_dictate_label("Stop dictation")
    wait_for("the overlay to show", lambda: watch.maps() > watch.unmaps(), LIMIT)


def kill_and_recover(app, desktop, watch, round_name):
    pids = web_processes(desktop)
    check(pids, f"{round_name}: no web process to kill")
    lines = len(crash_lines(app))
    loads = len(app.values("loaded"))
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        wait_for("the crash line", lambda: len(crash_lines(app)) > lines, LIMIT)
        wait_for("the microphone to be let go", lambda: recording_streams(desktop) == 0, LIMIT)
        app.wait_for_dictate_label("Start dictation")
        wait_for("the overlay to hide", lambda: watch.unmaps() == watch.maps(), LIMIT)
    except TimeoutError as error:
        check(False, f"{round_name}: after the kill: {error}")
    said = crash_lines(app)[lines:]
    check(len(said) == 1, f"{round_name}: the crash was reported {len(said)} times: {said}")
    check(app.program.running, f"{round_name}: the program ended with {app.program.returncode}")

    # The page comes back by itself, its page API working, and the overlay
    # shows what the new page reports.
    app.loaded(after=loads, timeout=4 * LIMIT)
    reported = app.invoke("report_dictation_phase", {"phase": "recording", "label": "Listening"})
    check(reported == {"ok": True, "value": None}, f"{round_name}: the reloaded page's report: {reported}")
    app.wait_for_dictate_label("Stop dictation")
    wait_for("the overlay to show again", lambda: watch.maps() > watch.unmaps(), LIMIT)
    satisfied, seen = wait_for_look(desktop, f"{round_name} overlay recording", app.overlay(), RECORDING[2])
    check(satisfied, f"{round_name}: the overlay after the reload does not show {RECORDING[3]}: {seen}")
    return said[0] if said else None


def main():
    with StandIn() as service, Desktop() as desktop:
        app = Dictation(service, desktop)
        desktop.wait_for_tray_item(LIMIT)
        app.focus_elsewhere()
        watch = MapWatch(desktop, app.overlay())

        record(app, desktop, watch, "first kill")
        first_at = time.monotonic()
        first = kill_and_recover(app, desktop, watch, "first kill")
        check(first is not None and first.group(1) == "now", f"the first crash: {first and first.group(0)}")

        record(app, desktop, watch, "second kill")
        soon = time.monotonic() - first_at < BACK_OFF_WITHIN - 5
        second = kill_and_recover(app, desktop, watch, "second kill")
        # Only a machine slow enough to take a minute between the kills sees no back-off.
        check(second is not None and (second.group(2) == "1" or not soon),
              f"the second crash, right after the first: {second and second.group(0)}")
        desktop.screenshot("after two kills")
    return checks.finish("a killed web process costs the recording, not the program")


if __name__ == "__main__":
    sys.exit(main())
