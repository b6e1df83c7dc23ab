"""Start-up time and memory of the program beside the floor, a minimal GTK +
WebKitGTK program showing the same page in a window of the same size. Every
run has a desktop of its own in the end-to-end sandbox; the two programs
alternate. Run it with `cmake --build build --target bench-startup`, or:

    PYTHONPATH=tests/e2e/harness tests/e2e/harness/run-in-sandbox \\
        --artifacts build/bench-artifacts/startup -- /usr/bin/python3 bench/startup/run.py \\
        --ours build/src/program/velmora-desktop --floor build/bench/startup/startup_floor \\
        --watcher build/bench/startup/startup_map_watch

Per run, from just before the process is spawned:
- map: to the MapNotify of its first mapped client window, as an X client
  (startup_map_watch) sees it;
- commit: to the first inline script of the sign-in page, which runs once the
  load is committed and sends Date.now() to the stand-in;
- memory, idle on the sign-in page (its load event and then --settle seconds),
  of the process and all its descendants (WebKitNetworkProcess,
  WebKitWebProcess): the physical pages they map, each counted once
  (/proc/<pid>/pagemap; the figure compared), and the sums of their PSS
  and RSS (/proc/<pid>/smaps_rollup). PSS alone misleads on a shared
  machine: another program mapping the same libraries (any WebKit program of
  a colleague) lowers it.
Variants of the floor then show what the program's choices cost: an ephemeral
web context, and a hidden second window like the overlay with a web context of
its own or sharing the page's.
"""

import argparse
import array
import json
import os
import statistics
import sys
import time
from pathlib import Path

from e2e import Desktop, StandIn, app_host, app_origin, artifacts_dir, wait_for

SIGN_IN_PATH = "/en-us/signin"
SIGN_IN_PAGE = """<!doctype html>
<html><head><script>
fetch("/bench/committed?t=" + Date.now(), {cache: "no-store"});
addEventListener("load", function () { fetch("/bench/loaded", {cache: "no-store"}); });
</script><meta charset="utf-8"><title>Sign in</title></head>
<body><h1>Sign in</h1><form><input name="email"><button>Continue</button></form></body></html>
"""


def descendants(pid: int) -> list[int]:
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # The command name is in parentheses and may hold spaces.
            parents[int(entry.name)] = int(stat.rsplit(")", 1)[1].split()[1])
    tree, frontier = [pid], [pid]
    while frontier:
        children = [child for child, parent in parents.items() if parent in frontier]
        tree += children
        frontier = children
    return tree


PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
FRAME = (1 << 55) - 1


def physical_pages(pids: list[int]) -> set[int]:
    """The page frames the processes map, from their pagemaps (root reads the frame numbers)."""
    frames: set[int] = set()
    for pid in pids:
        try:
            ranges = Path(f"/proc/{pid}/maps").read_text().splitlines()
            pagemap = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
        except OSError:
            continue
        try:
            for line in ranges:
                start, end = (int(bound, 16) // PAGE for bound in line.split()[0].split("-"))
                # WebKit reserves tens of GiB it never touches: skip empty stretches at C speed.
                for first in range(start, end, 4096):
                    entries = os.pread(pagemap, min(4096, end - first) * 8, first * 8)
                    if entries.count(0) != len(entries):
                        frames.update(e & FRAME for e in array.array("Q", entries) if e & PRESENT)
        finally:
            os.close(pagemap)
    return frames


def process_memory(pid: int) -> dict | None:
    try:
        rollup = Path(f"/proc/{pid}/smaps_rollup").read_text()
        name = Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None
    fields = {line.split(":")[0]: int(line.split()[1]) for line in rollup.splitlines()[1:] if line.endswith("kB")}
    return {"pid": pid, "name": name, "pss_kib": fields["Pss"], "rss_kib": fields["Rss"]}


def one_run(args, service, label: str, argv: list[str]) -> dict:
    with Desktop(speech=None, name=f"desktop-{label}") as desktop:
        watcher = desktop.start_program(args.watcher, name=f"{label}-map-watch")
        watcher.wait_for_stdout("^ready$")
        began_wall, began = time.time(), time.monotonic()
        program = desktop.start_program(argv[0], argv[1:], name=label)

        def mapped():
            for line in watcher.stdout_lines()[1:]:
                when, _, pid = line.split()
                if int(pid) == program.pid:
                    return float(when)
            return None
        map_time = wait_for(f"{label} to map a window", mapped, timeout=60, interval=0.005) - began
        committed = service.wait_for_request(host=app_host(), path="/bench/committed",
                                             where=lambda r: r["time"] >= began_wall, timeout=60)
        commit_time = int(committed["target"].split("t=")[1]) / 1000 - began_wall
        service.wait_for_request(host=app_host(), path="/bench/loaded",
                                 where=lambda r: r["time"] >= began_wall, timeout=60)
        time.sleep(args.settle)
        tree = descendants(program.pid)
        processes = [m for m in map(process_memory, tree) if m]
        unique_kib = len(physical_pages(tree)) * PAGE // 1024
        program.stop()
    return {"label": label, "map_s": map_time, "commit_s": commit_time, "unique_kib": unique_kib,
            "pss_kib": sum(p["pss_kib"] for p in processes), "rss_kib": sum(p["rss_kib"] for p in processes),
            "processes": processes}


def by_name(run: dict) -> dict[str, tuple[int, int]]:
    """{process name: (how many, their PSS together)} of one run."""
    found: dict[str, tuple[int, int]] = {}
    for process in run["processes"]:
        count, pss = found.get(process["name"], (0, 0))
        found[process["name"]] = (count + 1, pss + process["pss_kib"])
    return found


def summarise(runs: list[dict]) -> dict:
    def median(key):
        return statistics.median(r[key] for r in runs)

    def spread(key):
        return min(r[key] for r in runs), max(r[key] for r in runs)
    groups = [by_name(run) for run in runs]
    names = sorted({name for group in groups for name in group})
    return {"runs": len(runs), "map_s": median("map_s"), "map_range": spread("map_s"),
            "commit_s": median("commit_s"), "commit_range": spread("commit_s"),
            "unique_kib": median("unique_kib"), "unique_range": spread("unique_kib"),
            "pss_kib": median("pss_kib"), "pss_range": spread("pss_kib"), "rss_kib": median("rss_kib"),
            "by_name": {name: {"count": statistics.median(g.get(name, (0, 0))[0] for g in groups),
                               "pss_kib": statistics.median(g.get(name, (0, 0))[1] for g in groups)}
                        for name in names}}


def show(label: str, summary: dict) -> None:
    mib = 1024
    print(f"{label}: {summary['runs']} runs, medians (ranges)", flush=True)
    print(f"    map {summary['map_s'] * 1000:.0f} ms ({summary['map_range'][0] * 1000:.0f}-"
          f"{summary['map_range'][1] * 1000:.0f}), commit {summary['commit_s'] * 1000:.0f} ms "
          f"({summary['commit_range'][0] * 1000:.0f}-{summary['commit_range'][1] * 1000:.0f}), "
          f"pages {summary['unique_kib'] / mib:.1f} MiB ({summary['unique_range'][0] / mib:.1f}-"
          f"{summary['unique_range'][1] / mib:.1f}), PSS {summary['pss_kib'] / mib:.1f} MiB ({summary['pss_range'][0] / mib:.1f}-"
          f"{summary['pss_range'][1] / mib:.1f}), RSS {summary['rss_kib'] / mib:.1f} MiB", flush=True)
    parts = ", ".join(f"{entry['count']:g} x {name} {entry['pss_kib'] / mib:.1f}"
                      for name, entry in summary["by_name"].items())
    print(f"    PSS in MiB by process: {parts}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ours", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--watcher", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--variant-runs", type=int, default=5, help="runs of each variant of the floor; 0: none")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds idle after the load before memory")
    args = parser.parse_args()

    url = f"{app_origin()}{SIGN_IN_PATH}"
    programs = {"ours": [args.ours], "floor": [args.floor, url]}
    variants = {"floor, ephemeral context": [args.floor, url, "--ephemeral"],
                "floor, ephemeral + hidden view, own context": [args.floor, url, "--ephemeral",
                                                                "--hidden-view=separate"],
                "floor, ephemeral + hidden view, same context": [args.floor, url, "--ephemeral",
                                                                 "--hidden-view=shared"],
                "floor, ephemeral + hidden view, related": [args.floor, url, "--ephemeral",
                                                            "--hidden-view=related"]}
    results: dict[str, list[dict]] = {label: [] for label in [*programs, *variants]}
    with StandIn() as service:
        service.route(SIGN_IN_PATH, host=app_host(), body=SIGN_IN_PAGE, content_type="text/html; charset=utf-8")
        service.route("/bench/*", host=app_host(), status=204)
        # One run of each first, to fill the file cache; not counted.
        for label, argv in programs.items():
            one_run(args, service, f"warm-up-{label}", argv)
        for index in range(args.runs):
            order = list(programs.items()) if index % 2 == 0 else list(reversed(programs.items()))
            for label, argv in order:
                run = one_run(args, service, f"{label}-{index + 1}", argv)
                results[label].append(run)
                print(f"{run['label']:12} map {run['map_s'] * 1000:6.0f} ms  commit {run['commit_s'] * 1000:6.0f} ms"
                      f"  pages {run['unique_kib'] / 1024:6.1f} MiB  PSS {run['pss_kib'] / 1024:6.1f} MiB"
                      f"  RSS {run['rss_kib'] / 1024:6.1f} MiB", flush=True)
        for index in range(args.variant_runs):
            for label, argv in variants.items():
                results[label].append(one_run(args, service, f"variant-{len(results[label]) + 1}", argv))

    summaries = {label: summarise(runs) for label, runs in results.items() if runs}
    print()
    for label, summary in summaries.items():
        show(label, summary)
    ours, floor = summaries["ours"], summaries["floor"]
    ratios = {"map": ours["map_s"] / floor["map_s"], "commit": ours["commit_s"] / floor["commit_s"],
              "pages": ours["unique_kib"] / floor["unique_kib"], "pss": ours["pss_kib"] / floor["pss_kib"],
              "rss": ours["rss_kib"] / floor["rss_kib"]}
    print(f"\nours / floor (medians): start-up to map {ratios['map']:.2f}x, to commit {ratios['commit']:.2f}x "
          f"(goal <= 1.2x); memory {ratios['pages']:.2f}x (goal <= 1.1x) (PSS {ratios['pss']:.2f}x, "
          f"RSS {ratios['rss']:.2f}x)")
    (artifacts_dir() / "startup-results.json").write_text(
        json.dumps({"summaries": summaries, "ratios": ratios, "runs": results}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
