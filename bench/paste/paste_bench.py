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
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "e2e" / "paste"))

from paste_support import (GOOD, PASTED, Desktop, Dictation, StandIn, Target, arm, serve_transcripts,  # noqa: E402
                           sign_in)
from e2e import artifacts_dir  # noqa: E402

GOAL_P99_MS = 10.0


def percentile(ordered: list[float], share: float) -> float:
    """Nearest rank."""
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys-bench", required=True)
    parser.add_argument("--pastes", type=int, default=150)
    parser.add_argument("--commands", type=int, default=30)
    args = parser.parse_args()

    with StandIn() as service, Desktop(speech=None) as desktop:
        serve_transcripts(service)
        app = Dictation(service, desktop)
        sign_in(service, app)
        target = Target(desktop, app, "--text", "before", name="target")
        target.focus()
        keys = json.loads(desktop.run([args.keys_bench, str(args.pastes)], timeout=args.pastes * 2.0).stdout)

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
        "paste_dictation": {"calls": len(whole), "median_ms": statistics.median(whole),
                            "p99_ms": percentile(whole, 0.99)},
        "goal_p99_ms": GOAL_P99_MS,
    }
    (Path(artifacts_dir()) / "paste-bench.json").write_text(json.dumps(figures, indent=2) + "\n")
    print(f"permit used -> last key event, {keys['pastes']} pastes: median {keys['median_ms']:.3f} ms, "
          f"p99 {keys['p99_ms']:.3f} ms (goal < {GOAL_P99_MS:g} ms), max {keys['max_ms']:.3f} ms; "
          f"of which the earlier contents saved by median {keys['saved_median_ms']:.3f} / p99 "
          f"{keys['saved_p99_ms']:.3f} ms, the text written by {keys['written_median_ms']:.3f} / "
          f"{keys['written_p99_ms']:.3f} ms; the slowest {keys['slowest_ms']} ms")
    print(f"whole paste_dictation (fetch and 300 ms wait included), {len(whole)} calls: "
          f"median {figures['paste_dictation']['median_ms']:.1f} ms, p99 {figures['paste_dictation']['p99_ms']:.1f} ms")
    return 0 if keys["p99_ms"] < GOAL_P99_MS else 1


if __name__ == "__main__":
    sys.exit(main())
