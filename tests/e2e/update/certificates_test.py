"""The update host is reached only over a verified connection: a certificate
for another host, or one from an authority the system does not trust, ends the
manifest request, and the package download after a good manifest, before any
request is sent; the bundle stays as it was."""

import json
import sys
from pathlib import Path

from e2e import Checks, Desktop, StandIn, wait_for
from update_support import (AVAILABLE, MANIFEST_PATH, PROGRAM, RELEASE_HOST, SKIPPED, install_bundle, make_package,
                            manifest, package_url, sign, tree, updater_lines)

checks = Checks()
check = checks.check
work = Path("/tmp/update-work")
work.mkdir()


def run_until_skipped(desktop, bundle: Path, name: str) -> list[str]:
    program = desktop.start_program(bundle / PROGRAM, name=name)
    program.wait_for_stderr(r"^\[updater\] check skipped: ")
    program.stop()
    return updater_lines(program)


# libcurl judges the host name after the handshake and then just closes the
# connection; only an authority it does not trust is refused in the handshake.
def refused_handshake(service, kind, before):
    if kind == "untrusted-ca":
        wait_for("the refused handshake", lambda: len(service.tls_errors()) > before or None)


with StandIn() as service, Desktop(speech=None) as desktop:
    bundle = install_bundle(Path("/tmp/apps"))
    before = tree(bundle)
    package = make_package(bundle, "1.2.0", work / "velmora-1.2.0.tar.gz")
    service.route(f"/packages/{package.name}", host=RELEASE_HOST, body=package.read_bytes(),
                  content_type="application/gzip")
    good_manifest = manifest("1.2.0", package_url(package.name), sign(package))

    for kind in ("wrong-host", "untrusted-ca"):
        service.present_certificate(kind, host=RELEASE_HOST)
        handshakes = len(service.tls_errors())
        service.route(MANIFEST_PATH, host=RELEASE_HOST, json=good_manifest)
        lines = run_until_skipped(desktop, bundle, f"manifest-{kind}")
        check(len(lines) == 1 and lines[0].startswith(SKIPPED), f"manifest, {kind}: {lines}")
        refused_handshake(service, kind, handshakes)
        check(service.requests(host=RELEASE_HOST) == [], f"manifest, {kind}: the update host was asked")

    for kind in ("wrong-host", "untrusted-ca"):
        service.present_certificate("trusted", host=RELEASE_HOST)
        handshakes = len(service.tls_errors())

        # The manifest is fetched over a good connection; the download meets the bad certificate.
        def manifest_then_bad_certificate(request, kind=kind):
            service.present_certificate(kind, host=RELEASE_HOST)
            return (200, json.dumps(good_manifest), {"Content-Type": "application/json"})
        service.route(MANIFEST_PATH, host=RELEASE_HOST, handler=manifest_then_bad_certificate)
        lines = run_until_skipped(desktop, bundle, f"package-{kind}")
        check(len(lines) == 2 and lines[0] == AVAILABLE.format("1.2.0") and lines[1].startswith(SKIPPED),
              f"package, {kind}: {lines}")
        refused_handshake(service, kind, handshakes)
        downloads = [r for r in service.requests(host=RELEASE_HOST) if r["path"].startswith("/packages/")]
        check(downloads == [], f"package, {kind}: the package was asked for")

    check(tree(bundle) == before, "the bundle changed")

sys.exit(checks.finish("bad certificates stop the manifest and the package download"))
