"""The microphone is let go whatever ends a capture: the source's module
unloaded mid-capture fails the capture in the page and turns the indicator
off; leaving the page mid-capture ends the recording stream on the server at
once. (The bridge stops a failed capture itself, so the capture thread's own
release line comes only when its 250 ms wait runs out first.)"""

import re
import sys

from e2e import Checks, Desktop, StandIn, wait_for

from microphone_support import LIMIT, ON, RELEASE_LINE, SCALE, Microphone

ERROR_LINE = ("[audio] input stream error: The requested device is no longer available. "
              "For example, it has been unplugged.")
# The page's own fetch and navigation are in the span measured.
RELEASE_WITHIN = 0.25 + 0.25 * SCALE


def main() -> int:
    checks = Checks()
    with StandIn() as service, Desktop() as desktop:
        mic = Microphone(service, desktop)

        # Leaving the page.
        started = mic.command("gum", name="a")
        checks.check(started["ok"], f"getUserMedia failed: {started}")
        mic.wait_for_streams(1)
        mic.wait_for_indicator(ON)
        loads = len(mic.values("loaded"))
        token = mic.send("go", url="/en-us/dashboard")
        mic.wait_for_streams(0)
        left = min(t for t in mic.removals if t >= mic.handed[token]) - mic.handed[token]
        print(f"released {1000 * left:.0f} ms after the page was told to leave", flush=True)
        checks.check(left <= RELEASE_WITHIN, f"the stream outlived the page by {left:.3f} s")
        mic.wait_for_indicator(("Velmora", ""))
        mic.loaded(after=loads)

        # The source goes away mid-capture.
        started = mic.command("gum", name="b")
        checks.check(started["ok"], f"getUserMedia failed: {started}")
        mic.wait_for_streams(1)
        mic.wait_for_indicator(ON)
        modules = [line.split("\t") for line in desktop.pactl("list", "short", "modules").splitlines()]
        remap = next(m[0] for m in modules if m[1] == "module-remap-source")
        desktop.pactl("unload-module", remap)
        mic.program.wait_for_stderr(re.escape(ERROR_LINE))
        wait_for("capture_failed and capture_stopped",
                 lambda: mic.audits(mic.page["id"])[-2:] == ["capture_failed", "capture_stopped"] or None, LIMIT)
        mic.wait_for_indicator(("Velmora", ""))
        checks.check(mic.program.running, "the program ended")
        lines = mic.program.stderr_lines()
        checks.check(lines.count(ERROR_LINE) == 1 and lines.count(RELEASE_LINE) <= 1, f"lines: {lines}")

        # Quitting mid-capture ends the capture with the program, at once.
        desktop.pactl("load-module", "module-remap-source", "source_name=e2e_microphone",
                      "master=e2e_speech.monitor", "source_properties=device.description=Again")
        desktop.pactl("set-default-source", "e2e_microphone")
        started = mic.command("gum", name="c")
        checks.check(started["ok"], f"getUserMedia failed: {started}")
        mic.wait_for_streams(1)
        desktop.click_tray_menu("Quit")
        status = mic.program.wait(LIMIT)
        checks.check(status == 0, f"quitting mid-capture ended with status {status}")
        checks.check(not any("still busy" in line for line in mic.program.stderr_lines()),
                     "quitting left capture threads behind")
        checks.check(not mic.recording_streams(), "the recording stream outlived the program")
        mic.close()
    return checks.finish("every capture let the microphone go")


if __name__ == "__main__":
    sys.exit(main())
