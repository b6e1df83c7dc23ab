"""The tray as the shell's tray service builds it (through tray_probe, the
program under test here), read and clicked over D-Bus as a panel would: the
StatusNotifierItem's properties and icon (seen on a dark and a light panel),
the dbusmenu menu, menu events
reaching the handler with their ids, the microphone indicator's changes, the
misuses the service refuses, an unreadable icon failing start-up, and the
icon's file going with the program whichever way it quits."""

import os
import signal
import stat
import subprocess
import sys
from pathlib import Path

from e2e import Checks, Desktop, HarnessError, wait_for

checks = Checks()
check = checks.check

ICON = Path(__file__).resolve().parents[3] / "icons" / "tray.png"
# GNOME's and KDE's dark panels, and a light one; WCAG's minimum for graphics.
PANELS = {"dark": "#1E1E1E", "light": "#F2F2F2"}
MIN_CONTRAST = 3.0
ITEM_PATH = "/org/ayatana/NotificationItem/main_tray"
MENU = [("Start dictation", None), ("Open Velmora", None), (None, "separator"), ("Quit", None)]
OFF = {"Title": "Velmora", "XAyatanaLabel": "", "dictate": "Start dictation"}
ON = {"Title": "Velmora: microphone on", "XAyatanaLabel": "\u25cf", "dictate": "Stop dictation"}
MAIN_THREAD_ONLY = "the tray is used from the main thread only"
REFUSALS = [
    'refused same id: a tray icon with the id "main-tray" exists already',
    "refused no id: a tray icon needs an id",
    'refused item in another menu: the menu item "dictate" is in a menu already',
    'refused item twice: the menu item "spare" is in a menu already',
    'refused item of another tray: the menu item "foreign" was not made by this tray',
] + [f"refused off the main thread: {MAIN_THREAD_ONLY}"] * 3


def icon_folder(desktop) -> Path:
    return desktop.runtime_dir / "velmora-desktop"


def files_left(desktop) -> list[str]:
    folder = icon_folder(desktop)
    return sorted(os.listdir(folder)) if folder.exists() else []


def new_tray_item(desktop, seen_before: int):
    """The first item registered after the watcher's first seen_before entries."""
    return wait_for("a tray item to register",
                    lambda: next((i for i in desktop.tray_items()[seen_before:] if i["event"] == "registered"), None),
                    timeout=20)


def wait_for_line(probe, line: str, count: int = 1):
    """Until probe has printed line count times."""
    def seen():
        if probe.stdout_lines().count(line) >= count:
            return True
        if not probe.running:
            raise HarnessError(f"the probe exited with {probe.returncode}; it printed {probe.stdout_lines()}")
        return False
    wait_for(f"{line!r} printed {count} time(s)", seen, timeout=20)


def menu_shape(desktop, item):
    return [(entry.get("label"), entry.get("type")) for entry in desktop.tray_menu(item)]


def shows(desktop, item, expected) -> bool:
    return (desktop.tray_property("Title", item) == expected["Title"]
            and desktop.tray_property("XAyatanaLabel", item) == expected["XAyatanaLabel"]
            and desktop.tray_menu(item)[0].get("label") == expected["dictate"])


def same_pixels(a: Path, b: Path) -> bool:
    # ImageMagick's absolute error count: the number of pixels that differ.
    result = subprocess.run(["compare", "-metric", "AE", str(a), str(b), "null:"], capture_output=True, text=True)
    return result.returncode == 0 and result.stderr.strip() == "0"


def luminance(rgb) -> float:
    """WCAG's relative luminance of an sRGB colour."""
    def linear(channel):
        c = channel / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b) -> float:
    high, low = sorted((luminance(a), luminance(b)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def rgba_pixels(image: Path) -> list[tuple[int, int, int, int]]:
    raw = subprocess.run(["convert", str(image), "-depth", "8", "RGBA:-"], capture_output=True, check=True).stdout
    return [tuple(raw[i:i + 4]) for i in range(0, len(raw), 4)]


def seen_on_panels(desktop, image: Path):
    """The icon as a panel shows it, drawn as is on a dark and a light panel
    (kept in the artifacts). Its colour is that of its dominant opaque pixels:
    the most frequent colour among the fully opaque ones, which must cover at
    least a quarter of the icon, so a stray pixel cannot carry the contrast."""
    pixels = rgba_pixels(image)
    opaque = {}
    for r, g, b, a in pixels:
        if a == 255:
            opaque[(r, g, b)] = opaque.get((r, g, b), 0) + 1
    colour, count = max(opaque.items(), key=lambda entry: entry[1], default=((0, 0, 0), 0))
    check(count * 4 >= len(pixels), f"the icon's dominant opaque colour {colour} covers {count} of {len(pixels)} pixels")
    for name, panel in PANELS.items():
        shot = desktop.artifacts / f"tray-icon-on-{name}-panel.png"
        subprocess.run(["convert", "-size", "176x88", f"xc:{panel}", "(", str(image), "-scale", "200%", ")",
                        "-gravity", "center", "-composite", str(shot)], check=True)
        background = tuple(int(panel[i:i + 2], 16) for i in (1, 3, 5))
        ratio = contrast(colour, background)
        print(f"the icon's colour {colour} on the {name} panel {panel}: contrast {ratio:.2f}:1", flush=True)
        check(ratio >= MIN_CONTRAST,
              f"on the {name} panel {panel} the icon's colour {colour} has a contrast of {ratio:.2f}:1, "
              f"under {MIN_CONTRAST}:1 (see {shot.name})")


def item_and_icon(desktop, probe, seen_before):
    item = new_tray_item(desktop, seen_before)
    check(item["path"] == ITEM_PATH, f"the tray item registered as {item}")
    for name, expected in (("Id", "main-tray"), ("Category", "ApplicationStatus"), ("Status", "Active"),
                           ("Title", "Velmora"), ("XAyatanaLabel", "")):
        value = desktop.tray_property(name, item)
        check(value == expected, f"the item's {name} is {value!r}, expected {expected!r}")

    folder = Path(desktop.tray_property("IconThemePath", item))
    name = desktop.tray_property("IconName", item)
    check(folder == icon_folder(desktop), f"the icon's folder is {folder}, not in the runtime directory")
    check(name.startswith(f"tray-{probe.pid}-"), f"the icon's name {name!r} does not name the process")
    image = folder / f"{name}.png"
    if check(image.is_file(), f"no icon file {image}; the folder holds {files_left(desktop)}"):
        size = subprocess.run(["identify", "-format", "%wx%h", str(image)], capture_output=True, text=True).stdout
        check(size == "44x44", f"the icon is {size!r}")
        check(same_pixels(image, ICON), f"the icon's pixels are not those of {ICON.name}")
        seen_on_panels(desktop, image)
        check(stat.S_IMODE(image.stat().st_mode) == 0o600, f"the icon file's mode is {oct(image.stat().st_mode)}")
    check(stat.S_IMODE(folder.stat().st_mode) == 0o700, f"the icon folder's mode is {oct(folder.stat().st_mode)}")
    # The refused builds wrote nothing.
    check(files_left(desktop) == [image.name], f"the icon folder holds {files_left(desktop)}")
    return item


def menu_and_indicator(desktop, probe, item):
    check(menu_shape(desktop, item) == MENU, f"the menu reads {menu_shape(desktop, item)}")
    for entry in desktop.tray_menu(item):
        check(entry.get("enabled", True) and entry.get("visible", True), f"an entry is disabled or hidden: {entry}")
        check("shortcut" not in entry, f"an entry has a keyboard accelerator: {entry}")

    clicks = {"Open Velmora": "chose open", "Start dictation": "chose dictate"}
    for label, line in clicks.items():
        desktop.click_tray_menu(label, item)
        wait_for_line(probe, line)

    for sig, expected, line in ((signal.SIGUSR1, ON, "microphone on"), (signal.SIGUSR2, OFF, "microphone off")):
        probe.send_signal(sig)
        wait_for_line(probe, line)
        wait_for(f"the tray to show {expected}", lambda: shows(desktop, item, expected), timeout=20)
        shape = menu_shape(desktop, item)
        check(shape == [(expected["dictate"], None)] + MENU[1:], f"the menu reads {shape}")
        if expected is ON:
            # The retitled item still reports its own id.
            desktop.click_tray_menu("Stop dictation", item)
            wait_for_line(probe, "chose dictate", count=2)
    probe.send_signal(signal.SIGHUP)
    wait_for_line(probe, "tooltip cleared")
    # With no title of its own the item shows the application's name, as the library does.
    name = Path(os.environ["VELMORA_E2E_PROGRAM"]).name
    wait_for(f"the tooltip to fall back to {name!r}", lambda: desktop.tray_property("Title", item) == name,
             timeout=20)
    check(not any(line.startswith("change failed") for line in probe.stdout_lines()),
          f"a change failed: {probe.stdout_lines()}")


def quit_by_menu(desktop, probe, item):
    desktop.click_tray_menu("Quit", item)
    wait_for_line(probe, "chose quit")
    return probe.wait(timeout=20)


def quit_by_signal(desktop, probe, item):
    return probe.stop(timeout=20)


def full_run(desktop, how_to_quit):
    seen_before = len(desktop.tray_items())
    probe = desktop.start_program()
    probe.wait_for_stdout("^built$", timeout=30)
    lines = probe.stdout_lines()
    refusals = lines[:lines.index("built")]
    check(refusals == REFUSALS, f"the refusals read {refusals}")
    item = item_and_icon(desktop, probe, seen_before)
    if how_to_quit is quit_by_menu:
        menu_and_indicator(desktop, probe, item)
    status = how_to_quit(desktop, probe, item)
    check(status == 0, f"the probe ended with {status} ({how_to_quit.__name__})")
    check(not files_left(desktop), f"files left after {how_to_quit.__name__}: {files_left(desktop)}")
    wait_for("the tray item to go with its program", lambda: desktop.tray_item() is None, timeout=20)
    check(not probe.stderr_lines(), f"the probe wrote to standard error: {probe.stderr_lines()}")


def unreadable_icon(desktop):
    registered = len(desktop.tray_items())
    probe = desktop.start_program(args=["--unreadable-icon"])
    status = probe.wait(timeout=30)
    check(status == 101, f"a probe with an unreadable icon ended with {status}")
    errors = probe.stderr_lines()
    check(any("setup failed: the tray icon's image is not a readable PNG: " in line for line in errors),
          f"the probe's standard error: {errors}")
    check("built" not in probe.stdout_lines(), f"the probe built with an unreadable icon: {probe.stdout_lines()}")
    # A round trip to the watcher after the probe's end: any registration the
    # probe sent has been handled by now.
    desktop.dbus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                      "Get", "(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"))
    check(len(desktop.tray_items()) == registered, f"an item appeared on the bus: {desktop.tray_items()}")
    check(not files_left(desktop), f"the failed build left {files_left(desktop)}")


def main():
    with Desktop(window_manager=False, speech=None) as desktop:
        for step in (lambda: full_run(desktop, quit_by_menu), lambda: full_run(desktop, quit_by_signal),
                     lambda: unreadable_icon(desktop)):
            step()
    return checks.finish("the tray is as expected")


if __name__ == "__main__":
    sys.exit(main())
