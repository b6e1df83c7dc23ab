"""A bundle unpacked as a user would registers itself for its links: `gio open`
of a sign-in callback, with the bundle nowhere on PATH, reaches the running
program; after an update from a package made by the bundle build, the link
starts the new bundle."""

import configparser
import os
import re
import signal
import subprocess
import sys
import tarfile
from pathlib import Path

from e2e import Checks, Desktop, StandIn, scaled, wait_for
from update_support import (BUNDLE_TARBALL, INSTALLED, MANIFEST_PATH, PROGRAM, RELEASE_HOST, install_bundle,
                            manifest, package_url, sign, tree, unpacked_tree, updater_lines)

checks = Checks()
work = Path("/tmp/update-work")
work.mkdir()
RELEASE_TARBALL = Path(os.environ["VELMORA_RELEASE_BUNDLE"])
ENTRY = "velmora-desktop.desktop"
NO_FLOW = "[native-auth] ignored a sign-in callback with no flow in progress"
LINK = "velmora-desktop://auth/callback?code=" + "0123456789abcdef" * 4


def unpack(tarball: Path, folder: Path) -> Path:
    folder.mkdir(parents=True)
    subprocess.run(["tar", "xzf", str(tarball), "-C", str(folder)], check=True)
    (bundle,) = list(folder.iterdir())
    return bundle


def registered(desktop, bundle: Path):
    """The user's entry and default handler once they name this bundle's program, else None."""
    entry_path = desktop.data_home / "applications" / ENTRY
    mimeapps = desktop.config_home / "mimeapps.list"
    if not entry_path.exists() or not mimeapps.exists():
        return None
    entry = configparser.RawConfigParser(interpolation=None, strict=False)
    entry.optionxform = str
    entry.read_string(entry_path.read_text(encoding="utf-8"))
    defaults = configparser.RawConfigParser(interpolation=None, strict=False)
    defaults.optionxform = str
    defaults.read_string(mimeapps.read_text(encoding="utf-8"))
    if entry["Desktop Entry"].get("Exec") != f'"{bundle / PROGRAM}" %u':
        return None
    if defaults["Default Applications"].get("x-scheme-handler/velmora-desktop", "").rstrip(";") != ENTRY:
        return None
    return entry["Desktop Entry"], defaults


def gio_open(desktop, name: str) -> tuple[subprocess.Popen, Path]:
    """`gio open` of the callback; a program it starts writes to its output file."""
    output = desktop.artifacts / f"{name}.gio-open.log"
    env = dict(desktop.env)
    env["PATH"] = "/usr/bin:/bin"
    with open(output, "wb") as out:
        opened = subprocess.Popen(["gio", "open", LINK], env=env, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    opened.wait(timeout=scaled(60))
    return opened, output


def processes_of(program: Path) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "exe") == str(program):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


with StandIn() as service, Desktop() as desktop:
    # The release bundle as shipped: its program registers itself and the
    # browser's callback reaches it.
    release = unpack(RELEASE_TARBALL, Path("/tmp/apps/release"))
    with tarfile.open(RELEASE_TARBALL) as tar:
        names = tar.getnames()
    checks.check(any(n.endswith("/bin/velmora-desktop") for n in names), f"no program in the tarball: {names}")
    debug_file = RELEASE_TARBALL.with_name(RELEASE_TARBALL.name.removesuffix(".tar.gz") + ".debug")
    checks.check(debug_file.exists(), f"no debug information beside the tarball: {debug_file}")
    symbols = subprocess.run(["readelf", "-S", str(release / PROGRAM)], capture_output=True, text=True).stdout
    checks.check(".debug_info" not in symbols and ".symtab" not in symbols, "the shipped program is not stripped")
    checks.check(".gnu_debuglink" in symbols, "the shipped program does not name its debug file")

    program = desktop.start_program(release / PROGRAM, name="release")
    desktop.wait_for_window(title="Velmora", pid=program.pid)
    entry, defaults = wait_for("the release bundle's registration", lambda: registered(desktop, release))
    program.wait_for_stderr(re.escape(f"[deep-link] registered {release / PROGRAM} as the handler of its links"))
    cache = desktop.data_home / "applications" / "mimeinfo.cache"
    checks.check(cache.exists() and f"x-scheme-handler/velmora-desktop={ENTRY};" in cache.read_text(),
                 "the desktop database was not refreshed")
    checks.check(entry.get("Icon") == str(release / "share/icons/hicolor/256x256/apps/velmora-desktop.png"),
                 f"the entry's icon: {entry.get('Icon')}")
    checks.check(entry.get("MimeType") == "x-scheme-handler/velmora-desktop;", f"MimeType: {entry.get('MimeType')}")
    checks.check(defaults["Default Applications"].get("x-scheme-handler/https") is not None,
                 "another program's default handler was dropped")
    opened, _ = gio_open(desktop, "release")
    checks.check(opened.returncode == 0, f"gio open exited with {opened.returncode}")
    program.wait_for_stderr(re.escape(NO_FLOW))
    checks.check(program.running, "the release program ended")
    program.stop()

    # A bundle that updates itself from a package the bundle build made.
    bundle = install_bundle(Path("/tmp/apps/updating"))
    package = work / BUNDLE_TARBALL.name
    package.write_bytes(BUNDLE_TARBALL.read_bytes())
    expected = unpacked_tree(package, work)
    service.route(f"/packages/{package.name}", host=RELEASE_HOST, body=package.read_bytes(),
                  content_type="application/gzip")
    service.route(MANIFEST_PATH, host=RELEASE_HOST, json=manifest("99.0.0", package_url(package.name), sign(package)))
    old_inode = bundle.stat().st_ino
    program = desktop.start_program(bundle / PROGRAM, name="updating")
    wait_for("the updating bundle's registration", lambda: registered(desktop, bundle))
    program.wait_for_stderr(r"\[updater\] update installed")
    checks.check(updater_lines(program)[-1] == INSTALLED, f"the update lines: {updater_lines(program)}")
    checks.check(tree(bundle) == expected, "the bundle is not the package's")
    checks.check(bundle.stat().st_ino != old_inode, "the bundle folder was not swapped")
    program.stop()

    # Nothing runs now: the link starts the new bundle's program itself.
    service.route(MANIFEST_PATH, host=RELEASE_HOST, status=204)
    opened, output = gio_open(desktop, "after-update")
    checks.check(opened.returncode == 0, f"gio open after the update exited with {opened.returncode}")
    wait_for("the no-flow line of the program gio started",
             lambda: NO_FLOW in output.read_text(encoding="utf-8", errors="replace"))
    started = processes_of(bundle / PROGRAM)
    checks.check(len(started) == 1, f"programs of the new bundle running: {started}")
    checks.check(registered(desktop, bundle) is not None, "the entry no longer names the bundle")
    for pid in started:
        os.kill(pid, signal.SIGTERM)
    wait_for("the started program to end", lambda: not processes_of(bundle / PROGRAM))

sys.exit(checks.finish("the bundle's links reach it through gio open, before and after an update"))
