"""Started before the service can be reached, the main window shows the
load-error page, then the app's page by itself once the service answers: the
failed load is tried again (after 5 s, then 10 s, ...) without a restart, and
the page it brings has a working page API."""

import sys
import time

from e2e import Checks, Desktop, StandIn, app_host, wait_for
from shell_support import STARTUP, colour_counts, count_near, hex_colour, read_rgb, unexpected_lines

checks = Checks()
check = checks.check

# The load-error page's heading and text on the window's #0F172A.
LIGHT_TEXT = [hex_colour("#F8FAFC"), hex_colour("#E2E8F0"), hex_colour("#94A3B8")]
# The first tries come 5 s and 10 s apart; on a loaded machine a load takes a while too.
RETRIES_WITHIN = 60

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Velmora</title>
<script src="/__harness.js"></script><script>
if (location.pathname !== "/en-us/dashboard") {
  location.replace("/en-us/dashboard");
} else {
  window.__VELMORA__.invoke("report_dictation_phase", {phase: "idle", label: ""}).then(
    (value) => __report("api", {ok: true, value: value ?? null}),
    (error) => __report("api", {ok: false, error: String(error)}));
}
</script></head><body></body></html>"""


def error_page_shown(desktop, window) -> bool:
    def light_pixels():
        shot = desktop.screenshot("before the service answers", window)
        info = desktop.window_info(window.id)
        counts = colour_counts(read_rgb(shot, 0, 0, info.width, info.height))
        light = sum(count_near(counts, colour, 24) for colour in LIGHT_TEXT)
        return light if light > 400 else shot.unlink()
    try:
        wait_for("the load-error page", light_pixels, timeout=STARTUP, interval=0.5)
        return True
    except TimeoutError:
        return False


def main():
    with Desktop(speech=None) as desktop:
        program = desktop.start_program()
        window = desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=STARTUP)
        check(error_page_shown(desktop, window), "the failed load shows no load-error page")
        with StandIn(fallback={app_host(): PAGE}) as service:
            answered_from = time.monotonic()
            try:
                api = service.wait_for_report("api", timeout=RETRIES_WITHIN + STARTUP)
                print(f"the page came back {time.monotonic() - answered_from:.1f} s after the service "
                      "started answering", flush=True)
                check(api == {"ok": True, "value": None}, f"the page API answered {api}")
            except TimeoutError:
                check(False, "the page never came back once the service answered")
            desktop.screenshot("after the service answers", window)
            check(program.running, f"the program ended with {program.returncode}")
            check(not unexpected_lines(program), f"the program wrote {unexpected_lines(program)}")
            program.stop()
    return checks.finish("a failed load comes back by itself")


if __name__ == "__main__":
    sys.exit(main())
