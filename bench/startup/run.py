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
The lean floor is the same minimal program with hardware acceleration off; the
program's memory is compared with it, its start-up with the floor.
Variants of the lean floor then show what the program's choices cost: an
ephemeral web context, a hidden second window like the overlay (in a web
context of its own, in the page's, or related to the page's view), the cache
model and the memory-pressure limit of the web and network processes.

Hidden: the program, the lean floor, the lean floor that releases its memory
cache after 60 s hidden and the lean floor with a memory-pressure limit are
started side by side, each main window is closed (which hides it), and their
memory is measured after --hidden-seconds; then again on a page that has shown
and dropped large images, with the document-viewer cache model besides.

Frames: a CSS animation on a page that scrolls itself every frame counts its
animation frames for 3 s, in a main-window-sized window and in an
overlay-sized one, in the floor, in the lean floor and in the program.
"""

import argparse
import array
import contextlib
import json
import os
import statistics
import sys
import time
from pathlib import Path

from e2e import Desktop, Response, StandIn, app_host, app_origin, artifacts_dir, scaled, wait_for

SIGN_IN_PATH = "/en-us/signin"
SIGN_IN_PAGE = """<!doctype html>
<html><head><script>
fetch("/bench/committed?t=" + Date.now(), {cache: "no-store"});
addEventListener("load", function () { fetch("/bench/loaded", {cache: "no-store"}); });
</script><meta charset="utf-8"><title>Sign in</title></head>
<body><h1>Sign in</h1><form><input name="email"><button>Continue</button></form></body></html>
"""
# An app page after some use: it drew and showed 16 large images, then took
# them away again, as a page moving on does; what the images left lies in the
# web process's caches.
USED_PAGE = """<!doctype html>
<html><head><script>
fetch("/bench/committed?t=" + Date.now(), {cache: "no-store"});
</script><meta charset="utf-8"><title>Used</title></head><body><main id="shown"></main><script>
const shown = document.getElementById("shown");
const drawn = [];
for (let i = 0; i < 16; i++) {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1024;
  const context = canvas.getContext("2d");
  for (let y = 0; y < 1024; y += 16) {
    context.fillStyle = "hsl(" + ((i * 37 + y) % 360) + ", 70%, 50%)";
    context.fillRect(0, y, 1024, 16);
    context.fillStyle = "#fff";
    context.fillText("image " + i + " line " + y + " " + Math.random(), 8 + (y % 64), y + 12);
  }
  drawn.push(new Promise(function (done) {
    canvas.toBlob(function (blob) {
      const image = new Image();
      image.onload = function () { image.decode().then(done, done); };
      image.src = URL.createObjectURL(blob);
      image.width = 256;
      shown.appendChild(image);
    }, "image/png");
  }));
}
Promise.all(drawn).then(function () {
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    shown.replaceChildren();
    fetch("/bench/loaded", {cache: "no-store"});
  }); });
});
</script></body></html>
"""
# Counts the frames of a repainting CSS animation while the page scrolls itself
# every frame, after a second to settle, and reports them.
FRAMES_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Frames</title><style>
@keyframes spin { from { transform: rotate(0deg); background: #36c; } to { transform: rotate(360deg); background: #c63; } }
#spinner { position: fixed; top: 8px; left: 8px; width: 40px; height: 40px; border-radius: 8px;
           animation: spin 1s linear infinite; }
p { margin: 0 0 0 60px; font: 16px sans-serif; }
</style></head><body><div id="spinner"></div><main id="text"></main><script>
const text = document.getElementById("text");
for (let i = 0; i < 400; i++) {
  const p = document.createElement("p");
  p.textContent = i + " The quick brown fox jumps over the lazy dog, again and again, line after line.";
  text.appendChild(p);
}
let frames = 0, start = 0;
function tick(now) {
  scrollBy(0, 6);
  if (scrollY + innerHeight >= document.body.scrollHeight) scrollTo(0, 0);
  if (start === 0) start = now;
  frames++;
  if (now - start < 3000) requestAnimationFrame(tick);
  else fetch("/bench/frames?n=" + frames + "&ms=" + Math.round(now - start), {cache: "no-store"});
}
addEventListener("load", function () { setTimeout(function () { requestAnimationFrame(tick); }, 1000); });
</script></body></html>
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


def tree_memory(pid: int) -> dict:
    tree = descendants(pid)
    processes = [m for m in map(process_memory, tree) if m]
    return {"unique_kib": len(physical_pages(tree)) * PAGE // 1024,
            "pss_kib": sum(p["pss_kib"] for p in processes), "rss_kib": sum(p["rss_kib"] for p in processes),
            "processes": processes}


def launch(desktop, args, service, label: str, argv: list[str]) -> tuple:
    """Starts the program on the desktop and waits for its page to load: (program, map_s, commit_s)."""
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
    return program, map_time, commit_time


def one_run(args, service, label: str, argv: list[str]) -> dict:
    with Desktop(speech=None, name=f"desktop-{label}") as desktop:
        program, map_time, commit_time = launch(desktop, args, service, label, argv)
        time.sleep(args.settle)
        memory = tree_memory(program.pid)
        program.stop()
    return {"label": label, "map_s": map_time, "commit_s": commit_time, **memory}


def hidden_runs(args, service, programs: dict[str, list[str]]) -> dict[str, dict]:
    """Each program side by side on a desktop of its own, its main window closed
    by the window manager, measured after --hidden-seconds."""
    with contextlib.ExitStack() as stack:
        started = {}
        for index, (label, argv) in enumerate(programs.items()):
            desktop = stack.enter_context(Desktop(speech=None, name=f"desktop-hidden-{index + 1}"))
            program, _, _ = launch(desktop, args, service, f"hidden-{index + 1}", argv)
            started[label] = (desktop, program)
        for label, (desktop, program) in started.items():
            window = desktop.wait_for_window(pid=program.pid)
            desktop.run(["wmctrl", "-i", "-c", hex(window.id)])
            wait_for(f"{label} to hide its window", lambda: not desktop.find_windows(pid=program.pid))
        time.sleep(args.hidden_seconds)
        found = {label: {"label": label, **tree_memory(program.pid)} for label, (_, program) in started.items()}
        for _, program in started.values():
            program.stop()
    return found


def frame_run(service, pages: dict, label: str, argv: list[str]) -> float:
    """Frames per second of the animation page in the program."""
    pages["current"] = FRAMES_PAGE
    try:
        with Desktop(speech=None, name=f"desktop-frames-{label}") as desktop:
            began_wall = time.time()
            program = desktop.start_program(argv[0], argv[1:], name=f"frames-{label}")
            report = service.wait_for_request(host=app_host(), path="/bench/frames",
                                              where=lambda r: r["time"] >= began_wall, timeout=60)
            program.stop()
    finally:
        pages["current"] = SIGN_IN_PAGE
    query = dict(item.split("=") for item in report["target"].split("?", 1)[1].split("&"))
    return int(query["n"]) * 1000 / int(query["ms"])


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


def show_memory(label: str, memory: dict) -> None:
    mib = 1024
    parts = ", ".join(f"{p['name']} {p['pss_kib'] / mib:.1f}" for p in memory["processes"])
    print(f"{label}: pages {memory['unique_kib'] / mib:.1f} MiB, PSS {memory['pss_kib'] / mib:.1f} MiB, "
          f"RSS {memory['rss_kib'] / mib:.1f} MiB (PSS by process: {parts})", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ours", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--watcher", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--variant-runs", type=int, default=3, help="runs of each variant of the floor; 0: none")
    parser.add_argument("--settle", type=float, default=4.0, help="seconds idle after the load before memory")
    parser.add_argument("--hidden-seconds", type=float, default=65.0,
                        help="seconds hidden before memory; 0: no hidden measurement")
    parser.add_argument("--frame-runs", type=int, default=1, help="runs of the frame-rate check; 0: none")
    args = parser.parse_args()

    url = f"{app_origin()}{SIGN_IN_PATH}"
    lean = [args.floor, url, "--acceleration=never"]
    programs = {"ours": [args.ours], "floor": [args.floor, url], "lean": lean}
    variants = {"lean, ephemeral context": [*lean, "--ephemeral"],
                "lean, ephemeral + hidden view, own context": [*lean, "--ephemeral", "--hidden-view=separate"],
                "lean, ephemeral + hidden view, same context": [*lean, "--ephemeral", "--hidden-view=shared"],
                "lean, ephemeral + hidden view, related": [*lean, "--ephemeral", "--hidden-view=related"],
                "lean, ephemeral + hidden view, related, composited": [*lean, "--ephemeral", "--hidden-view=related",
                                                                       "--hidden-view-composited"],
                "lean, cache model document viewer": [*lean, "--cache-model=viewer"],
                "lean, memory limit 200 MiB": [*lean, "--memory-limit=200"],
                "lean, memory limit 100 MiB": [*lean, "--memory-limit=100"]}
    hidden = {"ours, hidden": [args.ours],
              "lean, hidden": [*lean, "--hide-on-close"],
              "lean, hidden, memory cache released at 60 s": [*lean, "--hide-on-close", "--release-when-hidden=60"],
              "lean, hidden, memory limit 100 MiB": [*lean, "--hide-on-close", "--memory-limit=100"]}
    hidden_used = {"lean, hidden, memory limit 200 MiB": [*lean, "--hide-on-close", "--memory-limit=200"],
                   "lean, hidden, cache model document viewer": [*lean, "--hide-on-close", "--cache-model=viewer"]}
    overlay_size = "--size=420x64"
    frame_programs = {"floor, main window": [args.floor, url],
                      "lean, main window": lean,
                      "ours, main window": [args.ours],
                      "floor, overlay size": [args.floor, url, overlay_size],
                      "lean, overlay size": [*lean, overlay_size],
                      "lean, memory limit 200 MiB, main window": [*lean, "--memory-limit=200"]}
    results: dict[str, list[dict]] = {label: [] for label in [*programs, *variants]}
    pages = {"current": SIGN_IN_PAGE}
    with StandIn() as service:
        service.route(SIGN_IN_PATH, host=app_host(),
                      handler=lambda request: Response(body=pages["current"], content_type="text/html; charset=utf-8"))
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
        hidden_found = {}
        if args.hidden_seconds > 0:
            hidden_found = hidden_runs(args, service, hidden)
            pages["current"] = USED_PAGE
            hidden_found |= {f"{label}, used page": memory for label, memory in
                             hidden_runs(args, service, {**hidden, **hidden_used}).items()}
            pages["current"] = SIGN_IN_PAGE
        frames = {label: [frame_run(service, pages, label.replace(", ", "-").replace(" ", "-"), argv)
                          for _ in range(args.frame_runs)]
                  for label, argv in frame_programs.items()} if args.frame_runs > 0 else {}

    summaries = {label: summarise(runs) for label, runs in results.items() if runs}
    print()
    for label, summary in summaries.items():
        show(label, summary)
    ours, floor, lean_summary = summaries["ours"], summaries["floor"], summaries["lean"]

    def ratio(key, base):
        return ours[key] / base[key]
    ratios = {"map": ratio("map_s", floor), "commit": ratio("commit_s", floor),
              "pages": ratio("unique_kib", lean_summary), "pss": ratio("pss_kib", lean_summary),
              "rss": ratio("rss_kib", lean_summary), "pages_floor": ratio("unique_kib", floor),
              "rss_floor": ratio("rss_kib", floor)}
    print(f"\nours / floor (medians): start-up to map {ratios['map']:.2f}x, to commit {ratios['commit']:.2f}x "
          f"(goal <= 1.2x); memory {ratios['pages_floor']:.2f}x (RSS {ratios['rss_floor']:.2f}x)")
    print(f"ours / lean (medians): memory {ratios['pages']:.2f}x, RSS {ratios['rss']:.2f}x, "
          f"PSS {ratios['pss']:.2f}x (goal <= 1.1x)")
    if hidden_found:
        print(f"\nhidden for {args.hidden_seconds:g} s, one run side by side:")
        for label, memory in hidden_found.items():
            show_memory(f"    {label}", memory)
    if frames:
        print("\nframes per second of the animation, scrolling (runs):")
        for label, rates in frames.items():
            print(f"    {label}: {statistics.median(rates):.1f} ({', '.join(f'{r:.1f}' for r in rates)})")
    (artifacts_dir() / "startup-results.json").write_text(
        json.dumps({"summaries": summaries, "ratios": ratios, "runs": results, "hidden": hidden_found,
                    "frames": frames}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
