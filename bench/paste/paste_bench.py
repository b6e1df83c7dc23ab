"""The verified paste on the end-to-end sandbox's desktop (see CMakeLists.txt here).

1. paste_keys_bench pastes again and again over the real GTK clipboard and
   XTest, with another application (paste_target.py) in front, timing each
   paste from the moment the gate's arming is used up to its last key event;
   the 300 ms the clipboard then keeps the text are not counted. Goal: p99 < 10 ms.
2. The real program: after a real shortcut press, the dashboard page calls
   paste_dictation for a job the loopback stand-in serves, timing the call in
   the page (fetch, checks, paste and the 300 ms wait included).

Prints the figures and writes them to <artifacts>/paste-bench.json."""

import argparse
import json
import math
import os
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e" / "paste"))

from paste_support import (GOOD, PASTED, Desktop, Dictation, StandIn, Target, arm, serve_transcripts,  # noqa: E402
                           sign_in)
from e2e import artifacts_dir  # noqa: E402

GOAL_P99_MS = 10.0
GOAL_KEYS_MS = 1000.0
BIG_TEXT = 70_000_000
# What the other application copies before each paste.
CLIPBOARDS = {"small text": ["--text", "before"], "4K picture": ["--image-size", "3840x2160"],
              "70 MB text": ["--big-text", str(BIG_TEXT)]}


def percentile(ordered: list[float], share: float) -> float:
    """Nearest rank."""
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def over_fresh_copies(desktop, app, keys_bench, copy, rounds) -> dict:
    """Medians over pastes each made over a fresh copy of another application."""
    figures = {"taken_ms": [], "whole_ms": [], "growth_kib": []}
    for n in range(rounds):
        owner = Target(desktop, app, *copy, name=f"owner-{copy[0][2:]}-{n}")
        owner.focus()
        done = json.loads(desktop.run([keys_bench, "1"], timeout=120).stdout)
        for key in figures:
            figures[key] += done[key]
        owner.program.stop()
    return {key: statistics.median(values) for key, values in figures.items()} | {
        "max_taken_ms": max(figures["taken_ms"]), "rounds": rounds}


def summary(figures: list[float]) -> dict:
    ordered = sorted(figures)
    return {"pastes": len(ordered), "median_ms": statistics.median(ordered), "p99_ms": percentile(ordered, 0.99),
            "max_ms": ordered[-1]}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys-bench", required=True)
    parser.add_argument("--pastes", type=int, default=150)
    parser.add_argument("--commands", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()

    with StandIn() as service, Desktop(speech=None) as desktop:
        serve_transcripts(service)
        app = Dictation(service, desktop)
        sign_in(service, app)
        target = Target(desktop, app, "--text", "before", name="target")
        target.focus()
        repeated = json.loads(desktop.run([args.keys_bench, str(args.pastes)], timeout=args.pastes * 2.0).stdout)
        keys = summary(repeated["taken_ms"])
        saved = summary(repeated["saved_ms"])
        written = summary(repeated["written_ms"])
        fresh = {what: over_fresh_copies(desktop, app, args.keys_bench, copy, args.rounds)
                 for what, copy in CLIPBOARDS.items()}
        target.program.stop()
        target = Target(desktop, app, "--text", "before", name="target-again")

        whole = []
        for _ in range(args.commands):
            arm(app, target)
            done = app.command({"do": "invoke", "command": "paste_dictation", "args": {"jobId": GOOD}})
            if done["result"] != {"ok": True, "value": {"characters": len(PASTED)}}:
                print(f"paste_dictation answered {done['result']}", file=sys.stderr)
                return 1
            whole.append(done["ms"])
        whole.sort()

    figures = {
        "permit_to_last_key": keys,
        "permit_to_saved": saved,
        "permit_to_written": written,
        "over_fresh_copies": fresh,
        "load_average": os.getloadavg(),
        "paste_dictation": {"calls": len(whole), "median_ms": statistics.median(whole),
                            "p99_ms": percentile(whole, 0.99)},
        "goal_p99_ms": GOAL_P99_MS,
    }
    (Path(artifacts_dir()) / "paste-bench.json").write_text(json.dumps(figures, indent=2) + "\n")
    print(f"permit used -> last key event, {keys['pastes']} pastes: median {keys['median_ms']:.3f} ms, "
          f"p99 {keys['p99_ms']:.3f} ms (goal < {GOAL_P99_MS:g} ms), max {keys['max_ms']:.3f} ms; "
          f"of which the earlier contents saved by median {saved['median_ms']:.3f} / p99 "
          f"{saved['p99_ms']:.3f} ms, the text written by {written['median_ms']:.3f} / "
          f"{written['p99_ms']:.3f} ms")
    for what, got in fresh.items():
        print(f"over a fresh {what}, {got['rounds']} pastes, medians: permit used -> last key "
              f"{got['taken_ms']:.1f} ms (max {got['max_taken_ms']:.1f}, goal < {GOAL_KEYS_MS:g}), whole paste "
              f"{got['whole_ms']:.1f} ms, resident memory peak growth {got['growth_kib'] / 1024:.1f} MiB")
    print(f"load average (1, 5, 15 min) at the end: {figures['load_average']}")
    print(f"whole paste_dictation (fetch and 300 ms wait included), {len(whole)} calls: "
          f"median {figures['paste_dictation']['median_ms']:.1f} ms, p99 {figures['paste_dictation']['p99_ms']:.1f} ms")
    keys_in_time = all(got["max_taken_ms"] < GOAL_KEYS_MS for got in fresh.values())
    return 0 if keys["p99_ms"] < GOAL_P99_MS and keys_in_time else 1


if __name__ == "__main__":
    sys.exit(main())
