"""Manifests and signatures of odd shapes and sizes, a manifest that never
ends and a slow endpoint: start-up never waits, the lines say why, nothing is
installed."""

import base64
import itertools
import os
import sys
from pathlib import Path

from e2e import Checks, Desktop, StandIn
from update_support import (AVAILABLE, MANIFEST_PATH, PROGRAM, RELEASE_HOST, SKIPPED, install_bundle,
                            make_package, manifest, now, package_url, sign, started_after, tree,
                            updater_lines)

checks = Checks()
work = Path("/tmp/update-work")
work.mkdir()

with StandIn() as service, Desktop() as desktop:
    bundle = install_bundle(Path("/tmp/apps"))
    before = tree(bundle)
    package = make_package(bundle, "1.2.0", work / "velmora-1.2.0.tar.gz")
    good_signature = sign(package)
    service.route(f"/packages/{package.name}", host=RELEASE_HOST, body=package.read_bytes(),
                  content_type="application/gzip")

    # An endpoint that answers only after a long time holds nothing up.
    slow = service.route(MANIFEST_PATH, host=RELEASE_HOST, status=204, delay=600)
    program = desktop.start_program(bundle / PROGRAM, name="slow-endpoint")
    desktop.wait_for_window(title="Velmora", pid=program.pid)
    desktop.wait_for_tray_item()
    service.wait_for_request(host=RELEASE_HOST, path=MANIFEST_PATH)
    checks.check(updater_lines(program) == [], f"slow endpoint: {updater_lines(program)}")
    program.stop()
    service.remove_route(slow)

    def endless():
        yield b'{"version":"1.2.0","notes":"'
        for _ in itertools.count():
            yield b"x" * 65536

    huge_notes = {"version": "1.2.0", "notes": "x" * (2 << 20), "url": package_url(package.name),
                  "signature": good_signature}
    cases = [
        # (name, route keywords, the line that ends the run)
        ("endless-manifest", {"body": endless()}, SKIPPED + "cannot fetch the release manifest: "),
        ("huge-manifest", {"json": huge_notes}, SKIPPED + "cannot fetch the release manifest: "),
        ("list-manifest", {"json": []}, SKIPPED + "the release manifest is not a JSON object"),
        ("no-package", {"json": {"version": "1.2.0"}},
         SKIPPED + "the release manifest has neither platforms nor a url and a signature"),
        ("bad-date", {"json": {**manifest("1.2.0", package_url(package.name), good_signature),
                               "pub_date": "yesterday"}},
         SKIPPED + "the release manifest has a pub_date that is not an RFC 3339 date"),
        ("huge-signature", {"json": manifest("1.2.0", package_url(package.name),
                                             base64.b64encode(os.urandom(300000)).decode())},
         SKIPPED + "the signature is not a minisign signature"),
        ("signature-not-base64", {"json": manifest("1.2.0", package_url(package.name), "\u00e9" * 40)},
         SKIPPED + "the signature is not base64"),
        ("server-error", {"status": 503, "body": "busy"}, SKIPPED + "the update endpoint answered with status 503"),
        # The manifest is not signed: it is taken from the endpoint only.
        ("manifest-redirect", {"status": 302, "headers": {"Location": f"https://{RELEASE_HOST}/elsewhere.json"}},
         SKIPPED + "the update endpoint answered with status 302"),
    ]
    for name, route, last in cases:
        service.route(MANIFEST_PATH, host=RELEASE_HOST, **route)
        moment = now()
        program = desktop.start_program(bundle / PROGRAM, name=name)
        service.wait_for_request(host=RELEASE_HOST, path=MANIFEST_PATH, where=started_after(moment))
        program.wait_for_stderr(r"\[updater\] check skipped")
        lines = updater_lines(program)
        checks.check(lines[-1].startswith(last) and len(lines) <= 2
                     and (len(lines) == 1 or lines[0] == AVAILABLE.format("1.2.0")),
                     f"{name}: {lines}")
        checks.check(program.running, f"{name}: the program ended")
        program.stop()
        checks.check(tree(bundle) == before, f"{name}: the bundle changed")

sys.exit(checks.finish("odd manifests and signatures installed nothing and start-up never waited"))
