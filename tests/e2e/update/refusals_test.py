"""Releases that are not newer do nothing; a bad signature, a manifest without
this platform and packages with unsafe entries install nothing and leave the
bundle byte for byte as it was."""

import sys
from pathlib import Path

from e2e import Checks, Desktop, StandIn
from update_support import (AVAILABLE, MANIFEST_PATH, PROGRAM, RELEASE_HOST, SKIPPED, install_bundle,
                            make_package, manifest, now, other_key, package_url, sign, started_after,
                            tree, unsafe_entry, updater_lines)

checks = Checks()
work = Path("/tmp/update-work")
work.mkdir()
apps = Path("/tmp/apps")


def run_once(desktop, service, bundle: Path, name: str, until: str | None):
    """Starts the bundle's program until its manifest request (and the line `until`); stops it."""
    moment = now()
    program = desktop.start_program(bundle / PROGRAM, name=name)
    service.wait_for_request(host=RELEASE_HOST, path=MANIFEST_PATH, where=started_after(moment))
    if until:
        program.wait_for_stderr(until)
    else:
        desktop.wait_for_window(title="Velmora", pid=program.pid)
    program.stop()
    downloads = [r for r in service.requests(host=RELEASE_HOST) if r["path"].startswith("/packages/")
                 and r["time"] >= moment]
    return updater_lines(program), downloads


def serve(service, version: str, package: Path, signature: str, platform: str = "linux-x86_64"):
    service.route(f"/packages/{package.name}", host=RELEASE_HOST, body=package.read_bytes(),
                  content_type="application/gzip")
    service.route(MANIFEST_PATH, host=RELEASE_HOST,
                  json=manifest(version, package_url(package.name), signature, platform))


with StandIn() as service, Desktop() as desktop:
    bundle = install_bundle(apps)
    before = tree(bundle)
    outside = sorted(str(p) for p in Path("/tmp").iterdir())

    def unchanged(name: str):
        checks.check(tree(bundle) == before, f"{name}: the bundle changed")
        checks.check(sorted(p.name for p in apps.iterdir()) == ["velmora"], f"{name}: left beside the bundle")
        checks.check(sorted(str(p) for p in Path("/tmp").iterdir()) == outside, f"{name}: written outside")

    # Not newer: no line, no download. The bundle's marker holds the version
    # it was built as, which the program must know as its own.
    current = (bundle / "velmora-desktop.bundle").read_text().split()[1]
    for version in (current, f"{current}-rc.1", "0.0.1"):
        package = make_package(bundle, version, work / f"velmora-{version}.tar.gz")
        serve(service, version, package, sign(package))
        lines, downloads = run_once(desktop, service, bundle, f"version-{version}", None)
        checks.check(lines == [], f"{version}: {lines}")
        checks.check(downloads == [], f"{version}: downloaded {downloads}")
        unchanged(version)

    # Signed by another key.
    package = make_package(bundle, "1.2.0", work / "velmora-1.2.0.tar.gz")
    serve(service, "1.2.0", package, sign(package, other_key(work)))
    lines, _ = run_once(desktop, service, bundle, "other-key", r"check skipped")
    checks.check(lines == [AVAILABLE.format("1.2.0"),
                           SKIPPED + "the update package is refused: the signature was made with another key"],
                 f"another key: {lines}")
    unchanged("another key")

    # No entry for this platform, though newer.
    serve(service, "1.2.0", package, sign(package), platform="darwin-x86_64")
    lines, downloads = run_once(desktop, service, bundle, "no-platform", r"check skipped")
    checks.check(lines == [SKIPPED + "the release manifest has no entry for linux-x86_64"],
                 f"no platform: {lines}")
    checks.check(downloads == [], f"no platform: downloaded {downloads}")
    unchanged("no platform")

    # Properly signed packages with entries that reach outside.
    top = "velmora-desktop-1.2.0-linux-x86_64"
    for name, entry in (("dot-dot", unsafe_entry(f"{top}/../../escaped")),
                        ("absolute", unsafe_entry("/tmp/escaped")),
                        ("outward-link", unsafe_entry(f"{top}/share/out", link_to="../../../.."))):
        package = make_package(bundle, "1.2.0", work / f"velmora-{name}.tar.gz", extra=[entry])
        serve(service, "1.2.0", package, sign(package))
        lines, _ = run_once(desktop, service, bundle, name, r"check skipped")
        checks.check(lines[:1] == [AVAILABLE.format("1.2.0")] and len(lines) == 2
                     and lines[1].startswith(SKIPPED + "cannot install the update: the package holds"),
                     f"{name}: {lines}")
        unchanged(name)

    # Beyond the unpacking limit: refused before it fills the disk, the staging folder removed.
    package = make_package(bundle, "1.2.0", work / "velmora-bomb.tar.gz", zeros=(512 << 20) + 1)
    serve(service, "1.2.0", package, sign(package))
    lines, _ = run_once(desktop, service, bundle, "bomb", r"check skipped")
    checks.check(lines == [AVAILABLE.format("1.2.0"),
                           SKIPPED + "cannot install the update: the package unpacks to more than 512 MiB"],
                 f"bomb: {lines}")
    unchanged("bomb")
    package.unlink()

    # The package may come through redirects, but only a few and only to https.
    package = make_package(bundle, "1.2.0", work / "velmora-redirected.tar.gz")
    signature = sign(package)
    for name, location, why in (("to-http", f"http://{RELEASE_HOST}/plain", "Protocol"),
                                ("endless", package_url(package.name), "redirects")):
        route = service.route(f"/packages/{package.name}", host=RELEASE_HOST, status=302,
                              headers={"Location": location})
        service.route(MANIFEST_PATH, host=RELEASE_HOST,
                      json=manifest("1.2.0", package_url(package.name), signature))
        lines, _ = run_once(desktop, service, bundle, f"redirect-{name}", r"check skipped")
        checks.check(len(lines) == 2 and lines[1].startswith(SKIPPED + "cannot download the update: ")
                     and why in lines[1], f"redirect {name}: {lines}")
        unchanged(f"redirect {name}")
        service.remove_route(route)

sys.exit(checks.finish("no release that is not newer, badly signed, unusable or unsafe changed the bundle"))
