"""The page command path, measured from a page of the main window: invoke round
trips (a synchronous and an asynchronous command), channel throughput (1,920-byte
messages, 10 ms of 48 kHz mono float32, sent as fast as the probe can), and the
delay of messages sent at the audio rate. Runs inside the sandbox with the probe
program (see CMakeLists.txt here); prints the figures against their goals and
writes them to <artifacts>/page-api-bench.json."""

import argparse
import json
import sys
from pathlib import Path

from e2e import Desktop, HarnessError, StandIn, app_host, artifacts_dir, wait_for

HERE = Path(__file__).resolve().parent
PAGE = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title>"
        "<script src=\"/bench.js\"></script></head><body></body></html>")
AUDIO_BYTES_PER_SECOND = 48_000 * 4
# A cross-origin isolated page gets a 20 µs performance.now(); otherwise it steps by 1 ms.
ISOLATED = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}


def measure(plan: dict) -> dict:
    with StandIn(static={app_host(): HERE}) as service, Desktop(speech=None) as desktop:
        service.route("/en-us/*", host=app_host(), body=PAGE, content_type="text/html; charset=utf-8",
                      headers=ISOLATED)
        service.route("/bench/plan", host=app_host(), json=plan)
        program = desktop.start_program()

        def finished():
            if not program.running:
                raise HarnessError(f"the program ended with status {program.returncode}")
            for key in ("bench", "bench-error"):
                found = service.reports(key)
                if found:
                    return {key: found[0]["value"]}
            return None
        outcome = wait_for("the benchmark page", finished, timeout=600)
    if "bench-error" in outcome:
        raise HarnessError(f"the benchmark page failed: {outcome['bench-error']}")
    return outcome["bench"]


def show(results: dict) -> list[str]:
    """Prints the figures; answers the goals missed."""
    print(f"performance.now() step: {results['clock_step_ms'] * 1000:.0f} µs")
    for name in ("invoke_sync", "invoke_async"):
        r = results[name]
        print(f"{name:13} n={r['n']}  median {r['p50']:.3f} ms  p90 {r['p90']:.3f}  p99 {r['p99']:.3f}  "
              f"max {r['max']:.3f}  mean {r['mean']:.3f} ms")
    t = results["throughput"]
    rate = t["bytes_per_second"]
    print(f"throughput    {t['messages']} messages, {t['bytes'] / 1e6:.1f} MB in {t['seconds']:.2f} s: "
          f"{rate / 1e6:.1f} MB/s = {rate / AUDIO_BYTES_PER_SECOND:.0f}x the audio rate "
          f"(probe sending for {t['producer_seconds']:.2f} s, arrivals over {t['arrival_seconds']:.2f} s)")
    lat = results["latency"]
    print(f"latency       n={lat['n']} over {lat['seconds']:.1f} s  p50 {lat['p50']:.3f} ms  p90 {lat['p90']:.3f}  "
          f"p99 {lat['p99']:.3f}  max {lat['max']:.3f} ms  (page wall clock minus Date.now(): "
          f"{lat['wall_minus_date_ms']:.2f} ms)")
    print("              slowest: " + ", ".join(f"message {i}: {d:.2f} ms" for i, d in lat["worst"]))
    goals = [
        ("invoke median < 1 ms (sync)", results["invoke_sync"]["p50"] < 1.0),
        ("invoke median < 1 ms (async)", results["invoke_async"]["p50"] < 1.0),
        ("channel >= 100x the audio rate (19.2 MB/s)", rate >= 100 * AUDIO_BYTES_PER_SECOND),
        ("p99 latency < 5 ms at the audio rate", lat["p99"] < 5.0),
    ]
    for goal, met in goals:
        print(f"{'met   ' if met else 'MISSED'} {goal}")
    return [goal for goal, met in goals if not met]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--calls", type=int, default=2000, help="sequential calls per command")
    parser.add_argument("--burst", type=int, default=60_000, help="messages in the throughput run")
    parser.add_argument("--latency-seconds", type=int, default=10, help="length of the audio-rate run")
    args = parser.parse_args()
    plan = {"calls": args.calls, "burst_messages": args.burst, "latency_seconds": args.latency_seconds}
    results = measure(plan)
    missed = show(results)
    (artifacts_dir() / "page-api-bench.json").write_text(json.dumps({"plan": plan, "results": results,
                                                                      "missed": missed}, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
