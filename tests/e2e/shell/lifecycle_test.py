"""The program's life outside the page: SIGTERM and SIGINT (a session logout,
^C) quit it cleanly with status 0, its windows and web processes gone; the
platform libraries' own diagnostics stay off standard error unless asked for;
a page that cannot be loaded at start-up says so readably."""

import signal
import sys

from e2e import Checks, Desktop, StandIn, wait_for
from shell_support import (PageDriver, colour_counts, count_near, hex_colour, process_windows, read_rgb,
                           unexpected_lines)

checks = Checks()
check = checks.check

WEB_PROCESSES = ("WebKitWebProcess", "WebKitNetworkProcess")
# The load-error page's heading and text on the window's #0F172A.
LIGHT_TEXT = [hex_colour("#F8FAFC"), hex_colour("#E2E8F0"), hex_colour("#94A3B8")]


def web_processes(desktop) -> list[str]:
    found = desktop.run(["pgrep", "-a", "-f", "|".join(WEB_PROCESSES)], check=False).stdout
    return [line for line in found.splitlines() if line.strip()]


def quits_on(desktop, driver, sig):
    name = signal.Signals(sig).name
    pages = len(driver.service.reports("loaded"))
    program = desktop.start_program(name=f"velmora-{name}")
    desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=60)
    wait_for("the page to load", lambda: len(driver.service.reports("loaded")) > pages, timeout=60)
    wait_for("the web processes to start", lambda: web_processes(desktop), timeout=60)
    program.send_signal(sig)
    try:
        status = program.wait(60)
        check(status == 0, f"{name}: the program exited with {status}, expected 0")
    except TimeoutError:
        check(False, f"{name}: the program still runs a minute after the signal")
        program.stop()
        return
    try:
        wait_for("the web processes to end", lambda: not web_processes(desktop), timeout=30)
    except TimeoutError:
        check(False, f"{name}: web processes outlived the program: {web_processes(desktop)}")
    check(not process_windows(desktop, program.pid), f"{name}: windows of the program are left")
    check(not unexpected_lines(program), f"{name}: the program wrote {unexpected_lines(program)}")


def platform_diagnostics(desktop):
    """GTK warns that GTK_DEBUG is ignored: the warning of the program's own
    process ("(velmora-desktop:PID)") reaches standard error only with
    VELMORA_PLATFORM_LOG=1. The web process, which shares standard error, keeps
    its own diagnostics."""
    for wanted in (None, "1"):
        program = desktop.start_program(name=f"velmora-platform-log-{wanted or 'off'}",
                                        env={"GTK_DEBUG": "velmora", "VELMORA_PLATFORM_LOG": wanted})
        desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=60)
        program.send_signal(signal.SIGTERM)
        program.wait(60)
        own = [line for line in program.stderr_lines() if f"(velmora-desktop:{program.pid})" in line]
        if wanted:
            check(own, "with VELMORA_PLATFORM_LOG=1 GTK's warning is missing: the check below proves nothing")
        else:
            check(not own, f"GTK's diagnostics reached standard error: {own}")


def load_error_is_readable(desktop):
    """Nothing answers for the app's host here: the page says what failed in
    light text on the window's background."""
    program = desktop.start_program(name="velmora-offline")
    window = desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=60)

    def light_pixels():
        shot = desktop.screenshot("offline", window)
        info = desktop.window_info(window.id)
        counts = colour_counts(read_rgb(shot, 0, 0, info.width, info.height))
        light = sum(count_near(counts, colour, 24) for colour in LIGHT_TEXT)
        return light if light > 400 else shot.unlink()
    try:
        light = wait_for("light text in the main window", light_pixels, timeout=60, interval=0.5)
        print(f"offline page: {light} light pixels", flush=True)
    except TimeoutError:
        desktop.screenshot("offline page without readable text", window)
        check(False, "the failed load shows no readable text")
    check(program.running, f"the program exited with {program.returncode}")
    program.stop()


def main():
    with Desktop(speech=None) as desktop:
        load_error_is_readable(desktop)
    with StandIn() as service, Desktop(speech=None) as desktop:
        driver = PageDriver(service)
        quits_on(desktop, driver, signal.SIGTERM)
        quits_on(desktop, driver, signal.SIGINT)
        platform_diagnostics(desktop)
    return checks.finish("the program quits cleanly and speaks only for itself")


if __name__ == "__main__":
    sys.exit(main())
