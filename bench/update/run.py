"""Download, verification and install of a large update package from the
loopback stand-in, and start-up with the update check on and off. Run it with
`cmake --build build --target bench-update`.

- throughput: package bytes over the time from the "available" line to the
  "installed" line (download, signature check, unpacking and the exchange);
- memory: the program's resident set (VmRSS of its own process, where the
  download runs), sampled every 10 ms from the "available" line to the end,
  less its value at that line (goal: under 32 MiB, the package is streamed);
- start-up: time to the first mapped window (startup_map_watch), alternating
  the program without a release key (no check) with the test build whose
  update endpoint answers only after 20 s (goal: no difference beyond noise).
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests/e2e/update"))

from e2e import Desktop, StandIn, artifacts_dir, wait_for  # noqa: E402
from update_support import (MANIFEST_PATH, PROGRAM, RELEASE_HOST, install_bundle, make_package,  # noqa: E402
                            manifest, package_url, sign)

MIB = 1024 * 1024


def rss_kib(pid: int) -> int | None:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


def install_run(args, service, work: Path, index: int) -> dict:
    bundle = install_bundle(work / f"apps-{index}")
    payload = work / "payload"
    with open(payload, "wb") as out:
        for _ in range(args.package_mib):
            out.write(os.urandom(MIB))
    os.replace(payload, bundle / "share" / "payload")
    package = make_package(bundle, "1.2.0", work / f"velmora-{index}.tar.gz")
    (bundle / "share" / "payload").unlink()
    size = package.stat().st_size
    body = package.read_bytes()
    service.route(f"/packages/{package.name}", host=RELEASE_HOST, body=body, content_type="application/gzip")
    service.route(MANIFEST_PATH, host=RELEASE_HOST, json=manifest("1.2.0", package_url(package.name), sign(package)))
    del body
    with Desktop(speech=None, name=f"desktop-install-{index}") as desktop:
        program = desktop.start_program(bundle / PROGRAM, name=f"install-{index}")
        program.wait_for_stderr(r"\[updater\] 1\.2\.0 available", timeout=120)
        began = time.monotonic()
        baseline = rss_kib(program.pid)
        samples = []
        done = threading.Event()

        def sample():
            while not done.is_set():
                value = rss_kib(program.pid)
                if value:
                    samples.append(value)
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()
        program.wait_for_stderr(r"\[updater\] (update installed|check skipped)", timeout=600)
        elapsed = time.monotonic() - began
        done.set()
        sampler.join()
        lines = [line for line in program.stderr_lines() if line.startswith("[updater]")]
        program.stop()
    package.unlink()
    return {"package_mib": size / MIB, "seconds": elapsed, "mib_per_s": size / MIB / elapsed,
            "baseline_mib": baseline / 1024, "peak_growth_mib": (max(samples) - baseline) / 1024,
            "lines": lines}


def map_time(args, label: str, program_path: str, index: int) -> float:
    with Desktop(speech=None, name=f"desktop-{label}-{index}") as desktop:
        watcher = desktop.start_program(args.watcher, name=f"{label}-{index}-map-watch")
        watcher.wait_for_stdout("^ready$")
        began = time.monotonic()
        program = desktop.start_program(program_path, name=f"{label}-{index}")

        def mapped():
            for line in watcher.stdout_lines()[1:]:
                when, _, pid = line.split()
                if int(pid) == program.pid:
                    return float(when)
            return None
        seconds = wait_for(f"{label} to map a window", mapped, timeout=60, interval=0.005) - began
        program.stop()
    return seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--without-key", required=True, help="the program built without a release key")
    parser.add_argument("--watcher", required=True)
    parser.add_argument("--package-mib", type=int, default=200)
    parser.add_argument("--install-runs", type=int, default=3)
    parser.add_argument("--startup-runs", type=int, default=6)
    args = parser.parse_args()
    work = Path("/tmp/bench-update")
    work.mkdir()

    results = {"install": [], "startup_on": [], "startup_off": []}
    with StandIn() as service:
        for index in range(args.install_runs):
            run = install_run(args, service, work, index)
            results["install"].append(run)
            print(f"install {index + 1}: {run['package_mib']:.0f} MiB in {run['seconds']:.2f} s = "
                  f"{run['mib_per_s']:.0f} MiB/s, RSS {run['baseline_mib']:.0f} MiB + peak "
                  f"{run['peak_growth_mib']:.1f} MiB; {run['lines'][-1]}", flush=True)

        service.route(MANIFEST_PATH, host=RELEASE_HOST, status=204, delay=20)
        bundle = install_bundle(work / "apps-startup")
        map_time(args, "warm-up", str(bundle / PROGRAM), 0)
        for index in range(args.startup_runs):
            order = [("on", str(bundle / PROGRAM)), ("off", args.without_key)]
            for label, path in order if index % 2 == 0 else reversed(order):
                seconds = map_time(args, label, path, index)
                results[f"startup_{label}"].append(seconds)
                print(f"start-up, update check {label}: {seconds * 1000:.0f} ms", flush=True)

    growth = max(r["peak_growth_mib"] for r in results["install"])
    on, off = statistics.median(results["startup_on"]), statistics.median(results["startup_off"])
    print(f"\ninstall of {args.package_mib} MiB: median {statistics.median(r['mib_per_s'] for r in results['install']):.0f} "
          f"MiB/s; largest peak memory growth {growth:.1f} MiB (goal < 32 MiB)")
    print(f"start-up to map, medians: check on {on * 1000:.0f} ms, off {off * 1000:.0f} ms ({on / off:.2f}x)")
    (artifacts_dir() / "update-results.json").write_text(json.dumps(results, indent=1))
    return 0 if growth < 32 else 1


if __name__ == "__main__":
    sys.exit(main())
