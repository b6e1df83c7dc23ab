"""A signed release installs into the bundle the program was started from; the
new bundle starts; a program killed in the middle of an install leaves a whole
bundle that starts, and the next start removes what it left; the package may
come through redirects; a folder it cannot write is a clear error."""

import os
import signal
import subprocess
import sys
from pathlib import Path

from e2e import Checks, Desktop, StandIn, wait_for
from update_support import (AVAILABLE, INSTALLED, MANIFEST_PATH, PROGRAM, RELEASE_HOST, SKIPPED,
                            dump, install_bundle, make_package, manifest, now, package_url, sign,
                            started_after, tree, unpacked_tree, updater_lines)

checks = Checks()
work = Path("/tmp/update-work")
work.mkdir()


def serve_release(service, bundle: Path, version: str, redirects: int = 0):
    """Serves a signed package of `version` made from the bundle, reached through
    `redirects` redirects as from a CDN; answers its tree."""
    package = make_package(bundle, version, work / f"velmora-{version}.tar.gz")
    paths = [f"/packages/{package.name}"] + [f"/cdn/{hop}/{package.name}" for hop in range(redirects)]
    for here, there in zip(paths, paths[1:]):
        service.route(here, host=RELEASE_HOST, status=302, headers={"Location": f"https://{RELEASE_HOST}{there}"})
    service.route(paths[-1], host=RELEASE_HOST, body=package.read_bytes(), content_type="application/gzip")
    service.route(MANIFEST_PATH, host=RELEASE_HOST,
                  json=manifest(version, package_url(package.name), sign(package)))
    return unpacked_tree(package, work)


def serve_nothing(service):
    service.route(MANIFEST_PATH, host=RELEASE_HOST, status=204)


def starts(desktop, service, bundle: Path, name: str) -> bool:
    """The bundle's program starts, shows its window and checks for updates."""
    moment = now()
    program = desktop.start_program(bundle / PROGRAM, name=name)
    desktop.wait_for_window(title="Velmora", pid=program.pid)
    service.wait_for_request(host=RELEASE_HOST, path=MANIFEST_PATH, where=started_after(moment))
    program.stop()
    return True


def killed_at(desktop, bundle: Path, stage: str, name: str):
    program = desktop.start_program(bundle / PROGRAM, name=name, env={"VELMORA_TEST_UPDATE_HOLD": stage})
    program.wait_for_stderr(rf"\[updater\] test hold: {stage}")
    program.send_signal(signal.SIGKILL)
    program.wait()


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name != "velmora")


def cleans_up_at_start(desktop, service, bundle: Path, name: str) -> bool:
    """A start with nothing to install removes what a killed install left."""
    serve_nothing(service)
    program = desktop.start_program(bundle / PROGRAM, name=name)
    wait_for(f"{name}: the leftovers to go", lambda: leftovers(bundle.parent) == [] or None)
    program.stop()
    return True


with StandIn() as service, Desktop() as desktop:
    # A release installs; the running program goes on; the new bundle starts.
    bundle = install_bundle(Path("/tmp/apps"))
    moment = now()
    expected = serve_release(service, bundle, "1.2.0", redirects=2)
    program = desktop.start_program(bundle / PROGRAM, name="installs")
    program.wait_for_stderr(r"\[updater\] update installed")
    checks.check(updater_lines(program) == [AVAILABLE.format("1.2.0"), INSTALLED],
                 f"the update lines: {updater_lines(program)}")
    checks.check(tree(bundle) == expected, "the bundle is not the release's:\n" + dump(tree(bundle)))
    checks.check(leftovers(bundle.parent) == [], f"left beside the bundle: {leftovers(bundle.parent)}")
    checks.check(program.running, "the running program did not go on")
    hops = [r["path"] for r in service.requests(host=RELEASE_HOST) if r["time"] >= moment and r["path"] != MANIFEST_PATH]
    checks.check(len(hops) == 3 and hops[-1].startswith("/cdn/1/"), f"the package's redirects: {hops}")
    program.stop()
    serve_nothing(service)
    checks.check(starts(desktop, service, bundle, "new-bundle"), "the new bundle does not start")

    # Killed with the new bundle unpacked beside the old one: the old one is whole.
    bundle = install_bundle(Path("/tmp/apps-killed"))
    before = tree(bundle)
    expected = serve_release(service, bundle, "1.3.0")
    killed_at(desktop, bundle, "extracted", "killed-before-exchange")
    checks.check(tree(bundle) == before, "a kill before the exchange changed the bundle")
    checks.check(any(name.startswith(".velmora.update-") for name in leftovers(bundle.parent)),
                 f"no half-done install to clean up: {leftovers(bundle.parent)}")
    checks.check(cleans_up_at_start(desktop, service, bundle, "cleans-before-exchange"), "no clean-up")
    checks.check(starts(desktop, service, bundle, "old-after-kill"), "the old bundle does not start")

    # Killed right after the exchange: the new bundle is whole and starts.
    expected = serve_release(service, bundle, "1.3.0")
    killed_at(desktop, bundle, "exchanged", "killed-after-exchange")
    checks.check(tree(bundle) == expected, "a kill after the exchange left a bundle that is not the release")
    checks.check(any(name.startswith(".velmora.update-") for name in leftovers(bundle.parent)),
                 f"the old bundle is not left to clean up: {leftovers(bundle.parent)}")
    checks.check(cleans_up_at_start(desktop, service, bundle, "cleans-after-exchange"), "no clean-up")
    checks.check(starts(desktop, service, bundle, "new-after-kill"), "the new bundle does not start")

    # An install also cleans up what a killed one left.
    serve_release(service, bundle, "1.4.0")
    killed_at(desktop, bundle, "extracted", "killed-again")
    expected = serve_release(service, bundle, "1.4.0")
    program = desktop.start_program(bundle / PROGRAM, name="cleans-up")
    program.wait_for_stderr(r"\[updater\] update installed")
    checks.check(tree(bundle) == expected, "the bundle is not the 1.4.0 release")
    checks.check(leftovers(bundle.parent) == [], f"still beside the bundle: {leftovers(bundle.parent)}")
    program.stop()

    # A folder this user cannot write: nothing is touched, and the line says why.
    read_only = Path("/tmp/apps-read-only")
    bundle = install_bundle(read_only)
    before = tree(bundle)
    serve_release(service, bundle, "1.2.0")
    subprocess.run(["mount", "--bind", str(read_only), str(read_only)], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", str(read_only)], check=True)
    program = desktop.start_program(bundle / PROGRAM, name="read-only")
    program.wait_for_stderr(r"\[updater\] check skipped")
    lines = updater_lines(program)
    checks.check(lines[:1] == [AVAILABLE.format("1.2.0")] and len(lines) == 2
                 and lines[1].startswith(SKIPPED) and "is not writable" in lines[1],
                 f"the lines for a read-only folder: {lines}")
    checks.check(tree(bundle) == before, "the read-only bundle changed")
    program.stop()

sys.exit(checks.finish("a signed release installed, and killed installs left whole bundles"))
