"""From the shortcut's key event to the page's vl-desktop-dictation listener,
with the real program in the end-to-end sandbox (see CMakeLists.txt here).

dictation_key_clock holds Control and Shift and presses D again and again with
XTest, noting the wall clock (CLOCK_REALTIME) once the X server has processed
each press (XFlush and XSync). The dashboard page notes
performance.timeOrigin + performance.now() when its listener gets each
"pressed" and answers it as the hosted page would (report_dictation_phase
"recording", then "idle" on the key-up). The page is cross-origin isolated, so
its clock steps by microseconds, not by a millisecond, and it is put on the
system's wall clock by calibrations against Date.now() before and after (the
two may differ by a millisecond or more). Another window has the
focus, as when dictating into another application, so every press also shows
the overlay (--focused keeps the main window in front). The i-th press pairs
with the i-th arrival; the first --warm-up pairs are left out. The clock read
just before each press was sent gives an upper bound beside the figures. Prints the
figures against the goal (p99 < 5 ms) and writes them to
<artifacts>/dictation-bench.json."""

import argparse
import json
import math
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e" / "dictation"))

from dictation_support import (CONTROL_L, KEY_D, SHIFT_L, Desktop, Dictation, HarnessError, StandIn,  # noqa: E402
                               wait_for)
from e2e import artifacts_dir  # noqa: E402

ISOLATED = {"Cross-Origin-Opener-Policy": "same-origin", "Cross-Origin-Embedder-Policy": "require-corp"}
GOAL_P99_MS = 5.0


def percentile(ordered: list[float], share: float) -> float:
    """Nearest rank."""
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def measure(args) -> dict:
    with StandIn() as service, Desktop(speech=None) as desktop:
        app = Dictation(service, desktop, headers=ISOLATED)
        app.answer(pressed=("recording", "Listening"), released=("idle", ""))
        if not args.focused:
            app.focus_elsewhere()
        started = app.command({"do": "benchStart"})
        total = args.warm_up + args.presses
        sent_run = desktop.run([args.key_clock, str(total), str(args.gap_ms), str(KEY_D), str(CONTROL_L),
                                str(SHIFT_L)], timeout=total * args.gap_ms * 2 / 1000 + 120)
        sent = [tuple(float(t) * 1000 for t in line.split()) for line in sent_run.stdout.splitlines()]
        wait_for(f"the page to have {total} presses",
                 lambda: app.command({"do": "benchPeek"})["count"] >= total, timeout=120)
        ended = app.command({"do": "benchEnd"})
        lines = app.unexpected_lines()
        if lines:
            raise HarnessError(f"the program wrote {lines}")
    arrivals = ended["arrivals"]
    if len(arrivals) != len(sent):
        raise HarnessError(f"{len(sent)} presses sent, {len(arrivals)} arrived")
    first, last = started["offset"], ended["offset"]

    def system_clock(page_ms: float) -> float:
        """The page's wall clock put on the system's, the offset drawn straight
        between the two calibrations."""
        share = (page_ms - first["at"]) / (last["at"] - first["at"])
        return page_ms - (first["ms"] + share * (last["ms"] - first["ms"]))
    kept = list(zip(sent, map(system_clock, arrivals)))[args.warm_up:]
    after = sorted(arrived - synced for (_, synced), arrived in kept)
    before = sorted(arrived - leaving for (leaving, _), arrived in kept)
    sync = sorted(synced - leaving for (leaving, synced), _ in kept)
    return {
        "presses": len(kept), "warm_up": args.warm_up, "gap_ms": args.gap_ms,
        "main_window": "focused" if args.focused else "unfocused",
        "clock_step_ms": started["clock_step_ms"], "page_offset_ms": [first["ms"], last["ms"]],
        "after_sync": figures(after), "before_send": figures(before), "send_and_sync": figures(sync),
        "worst": sorted(((arrived - synced, i) for i, ((_, synced), arrived) in enumerate(kept)),
                        reverse=True)[:5],
    }


def figures(ordered: list[float]) -> dict:
    return {"min": ordered[0], "p50": statistics.median(ordered), "p90": percentile(ordered, 0.90),
            "p99": percentile(ordered, 0.99), "max": ordered[-1], "mean": statistics.fmean(ordered)}


def show(name: str, f: dict) -> None:
    print(f"  {name:34} median {f['p50']:7.3f}  p90 {f['p90']:7.3f}  p99 {f['p99']:7.3f}  max {f['max']:7.3f}  "
          f"min {f['min']:7.3f} ms")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--key-clock", required=True, help="the dictation_key_clock program")
    parser.add_argument("--presses", type=int, default=300, help="presses measured")
    parser.add_argument("--warm-up", type=int, default=20, help="presses before those, left out")
    parser.add_argument("--gap-ms", type=int, default=40, help="pause after each press and each release")
    parser.add_argument("--focused", action="store_true", help="keep the main window focused")
    args = parser.parse_args()
    r = measure(args)
    print(f"key event to the page's listener, {r['presses']} presses (after {r['warm_up']} left out), main window "
          f"{r['main_window']}; page clock step {r['clock_step_ms'] * 1000:.0f} µs, page clock ahead of the "
          f"system's by {r['page_offset_ms'][0]:.3f} ms, then {r['page_offset_ms'][1]:.3f} ms")
    show("from the press's XSync", r["after_sync"])
    show("from before the press was sent", r["before_send"])
    show("(the press's send and XSync)", r["send_and_sync"])
    print("  slowest: " + ", ".join(f"press {i}: {d:.2f} ms" for d, i in r["worst"]))
    met = r["after_sync"]["p99"] < GOAL_P99_MS
    print(f"{'met   ' if met else 'MISSED'} p99 < {GOAL_P99_MS:g} ms")
    (artifacts_dir() / "dictation-bench.json").write_text(json.dumps(dict(r, goal_met=met), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
