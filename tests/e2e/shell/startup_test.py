"""Start-up: one instance on the session bus, the first request with the
program's User-Agent, and the main window's title, size, minimum size,
background colour, visibility and focus."""

import re
import sys

from e2e import Checks, Desktop, StandIn, app_host, version, wait_for
from shell_support import STARTUP, PageDriver, colour_counts, hex_colour, read_rgb, size_hints, unexpected_lines

checks = Checks()
check = checks.check

USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              f"Version/17.0 Safari/605.1.15 VelmoraDesktop/{version()}")
APPLICATION_ID = "velmora.desktop"
INNER_SIZE = (1280, 860)
MINIMUM_SIZE = (960, 640)
BACKGROUND = hex_colour("#0F172A")


def bus_name_owner_pid(desktop, name: str) -> int | None:
    answer = desktop.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.GetConnectionUnixProcessID", name], check=False)
    found = re.search(r"\(uint32 (\d+),\)", answer.stdout)
    return int(found.group(1)) if found else None


def first_request(service):
    record = service.wait_for_request(host=app_host(), path="/en-us/signin", timeout=STARTUP)
    headers = {name.lower(): value for name, value in record["headers"]}
    check(headers.get("user-agent") == USER_AGENT, f"the first request's User-Agent: {headers.get('user-agent')!r}")
    check(record["method"] == "GET" and record["target"] == "/en-us/signin", f"the first request: {record}")
    check(headers.get("sec-fetch-dest") == "document", f"the first request is not a document's: {headers}")


def main_window(desktop, window):
    check(window.title == "Velmora", f"the title is {window.title!r}")
    check((window.width, window.height) == INNER_SIZE,
          f"the inner size is {window.width}x{window.height}, expected {INNER_SIZE[0]}x{INNER_SIZE[1]}")
    props = desktop.xprop(window)
    minimum = size_hints(props).get("minimum size")
    check(minimum == MINIMUM_SIZE, f"WM_NORMAL_HINTS minimum size {minimum}, expected {MINIMUM_SIZE}")
    check(window.mapped, "the main window is not on screen")
    check("Client accepts input or input focus: True" in props, "the main window does not take the focus")
    active = re.search(r"window id # (0x[0-9a-f]+)", desktop.xprop("root", "_NET_ACTIVE_WINDOW"))
    check(active and int(active.group(1), 16) == window.id,
          f"the active window is {active and active.group(1)}, not the main window {window.hex_id}")

    # The page paints nothing, so what shows is the window's own background.
    shot = desktop.screenshot("main window with a transparent page", window)
    counts = colour_counts(read_rgb(shot, 0, 0, window.width, window.height))
    share = counts[BACKGROUND] / (window.width * window.height)
    check(share > 0.99, f"only {share:.1%} of the window is #0F172A; most common: {counts.most_common(3)}")

    # The window manager keeps the user from shrinking it below the minimum.
    desktop.xdotool("windowsize", str(window.id), "400", "300")

    def resized():
        now = desktop.window_info(window.id)
        return now if (now.width, now.height) != (window.width, window.height) else None
    try:
        shrunk = wait_for("the window to change size", resized)
        check((shrunk.width, shrunk.height) == MINIMUM_SIZE,
              f"asked for 400x300, the window became {shrunk.width}x{shrunk.height}")
    except TimeoutError:
        check(False, f"asked for 400x300, the window stayed {window.width}x{window.height}")


def one_instance(desktop, program):
    owner = bus_name_owner_pid(desktop, APPLICATION_ID)
    check(owner == program.pid, f"{APPLICATION_ID} on the session bus belongs to {owner}, not {program.pid}")
    processes = desktop.run(["pgrep", "-x", "velmora-desktop"], check=False).stdout.split()
    check(processes == [str(program.pid)], f"velmora-desktop processes: {processes}")


def main():
    # Larger than the window with its frame, so that the window manager does not shrink it.
    with StandIn() as service, Desktop(screen="1600x1200x24") as desktop:
        driver = PageDriver(service)
        program = desktop.start_program()
        window = desktop.wait_for_window(title="^Velmora$", pid=program.pid, timeout=STARTUP)
        first_request(service)
        driver.loaded(timeout=STARTUP)
        one_instance(desktop, program)
        main_window(desktop, window)
        requests = service.requests(host=app_host(), path="/en-us/signin")
        check(len(requests) == 1, f"the sign-in page was asked for {len(requests)} times")
        check(program.running, f"the program exited with {program.returncode}")
        check(not unexpected_lines(program), f"the program wrote to standard error: {unexpected_lines(program)}")
    return checks.finish("start-up is as expected")


if __name__ == "__main__":
    sys.exit(main())
