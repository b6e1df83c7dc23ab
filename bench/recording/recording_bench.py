"""Recording cost side by side: the program (native capture through the desktop
bridge) and a minimal WebKitGTK program that lets WebKit capture the microphone
itself, the same dictation-like page in both, in one sandbox with one speaking
microphone. Each run records 20 s with one program and then with the other
(the first of the two alternates between runs), so machine load falls on both
alike. Reports the CPU time of every process of each program's tree, the
context switches (wake-ups) of each process, the load average, the medians of
three runs and the ratio of the trees' medians, and writes them to
<artifacts>/recording-bench.json.

Environment: VELMORA_BENCH_RUNS (default 3), VELMORA_BENCH_SECONDS (default 20),
VELMORA_BENCH_PERF=1 to record a perf profile (perf record -g) of the UI and
web processes of each program during the first run, into the artifacts folder,
VELMORA_BENCH_MIC_RATE (default 48000, the test desktop's; its speakers run at
44100 Hz, so the page's audio context does too)."""

import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

from e2e import Desktop, Response, StandIn, app_host, artifacts_dir, wait_for

HERE = Path(__file__).resolve().parent
RUNS = int(os.environ.get("VELMORA_BENCH_RUNS") or 3)
SECONDS = float(os.environ.get("VELMORA_BENCH_SECONDS") or 20)
PROFILE = os.environ.get("VELMORA_BENCH_PERF") == "1"
MIC_RATE = int(os.environ.get("VELMORA_BENCH_MIC_RATE") or 48000)
WARM_UP = 3.0
TICKS = os.sysconf("SC_CLK_TCK")
GOAL_RATIO = 1.5
GOAL_UI_PERCENT = 3.0


def family(root: int) -> list[int]:
    """The process and every process below it, the root first."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parents[int(entry.name)] = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
    found = [root]
    for pid in found:
        found.extend(child for child, parent in parents.items() if parent == pid)
    return found


def role(pid: int, root: int) -> str:
    if pid == root:
        return "ui"
    name = Path(f"/proc/{pid}/comm").read_text().strip()
    if name.startswith("WebKitNetwork"):
        return "network"
    if name.startswith("WebKitWebProc"):
        return "web"
    return name


def cpu_seconds(pid: int) -> float:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def switches(pid: int) -> dict[str, int]:
    """Context switches of each thread of the process (how often it woke), by thread id."""
    found = {}
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            found[task.name] = sum(int(line.split()[1]) for line in (task / "status").read_text().splitlines()
                                   if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            continue
    return found


def woken(before: dict[str, int], after: dict[str, int]) -> int:
    """Switches of the threads that lived through the whole measurement."""
    return sum(after[tid] - before[tid] for tid in after if tid in before)


def thread_seconds(pid: int) -> dict[str, float]:
    found = {}
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            name = (task / "comm").read_text().strip()
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        found[f"{name} {task.name}"] = (int(fields[11]) + int(fields[12])) / TICKS
    return found


class Bench:
    def __init__(self, service: StandIn, desktop: Desktop):
        self.service = service
        self.desktop = desktop
        self.run = ""
        service.static(app_host(), HERE / "pages")
        service.route("/en-us/*", host=app_host(), handler=self._page)

    def _page(self, request):
        final_ms = int(1000 * (WARM_UP + SECONDS + 3))
        html = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title><script>"
                f"window.RECORDER = {{run: {json.dumps(self.run)}, finalMs: {final_ms}}};"
                "</script><script src=\"/recorder.js\"></script></head><body></body></html>")
        return Response(200, html, {"Cache-Control": "no-store"}, content_type="text/html")

    def _report(self, key: str, timeout: float):
        def probe():
            for report in self.service.reports("failed"):
                if report["value"]["run"] == self.run:
                    raise RuntimeError(f"{self.run}: the page failed: {report['value']['error']}")
            return next((r["value"] for r in self.service.reports(key) if r["value"]["run"] == self.run), None)
        return wait_for(f"{self.run}: report {key}", probe, timeout)

    def measure(self, which: str, number: int) -> dict:
        self.run = f"{which}-{number}"
        if which == "program":
            program = self.desktop.start_program(name=self.run)
        else:
            program = self.desktop.start_program(
                os.environ["VELMORA_BENCH_MINIMAL"], [f"https://{app_host()}/en-us/dashboard"], name=self.run)
        self._report("recording", 180)
        time.sleep(WARM_UP)
        processes = family(program.pid)
        roles = {pid: role(pid, program.pid) for pid in processes}
        profiles = self._start_profiles(roles) if PROFILE and number == 1 else []
        load_before = Path("/proc/loadavg").read_text().split()[:3]
        cpu_before = {pid: cpu_seconds(pid) for pid in processes}
        woken_before = {pid: switches(pid) for pid in processes}
        threads_before = {pid: thread_seconds(pid) for pid in processes}
        began = time.monotonic()
        time.sleep(SECONDS)
        elapsed = time.monotonic() - began
        cpu = {pid: cpu_seconds(pid) - cpu_before[pid] for pid in processes}
        woke = {pid: woken(woken_before[pid], switches(pid)) for pid in processes}
        threads_after = {pid: thread_seconds(pid) for pid in processes}
        load_after = Path("/proc/loadavg").read_text().split()[:3]
        for profile in profiles:
            profile.send_signal(2)
            profile.wait(timeout=120)
        recorded = self._report("recorded", 60 + WARM_UP + SECONDS)
        program.stop()

        per_role: dict[str, float] = {}
        wakeups: dict[str, float] = {}
        busy_threads = {}
        for pid in processes:
            per_role[roles[pid]] = per_role.get(roles[pid], 0.0) + 100 * cpu[pid] / elapsed
            wakeups[roles[pid]] = wakeups.get(roles[pid], 0.0) + woke[pid] / elapsed
            for name, seconds in threads_after[pid].items():
                used = 100 * (seconds - threads_before[pid].get(name, 0.0)) / elapsed
                if used >= 0.5:
                    busy_threads[f"{roles[pid]}: {name}"] = round(used, 1)
        return {
            "run": self.run,
            "tree_percent": sum(per_role.values()),
            "percent": per_role,
            "wakeups_per_second": wakeups,
            "busy_threads_percent": busy_threads,
            "loadavg_before": load_before,
            "loadavg_after": load_after,
            "samples_per_second": recorded["frames"] / (recorded["ms"] / 1000),
            "context_rate": recorded["rate"],
        }

    def _start_profiles(self, roles: dict[int, str]) -> list[subprocess.Popen]:
        started = []
        for pid, name in roles.items():
            if name in ("ui", "web"):
                out = artifacts_dir() / f"perf-{self.run}-{name}.data"
                started.append(subprocess.Popen(["perf", "record", "-g", "-q", "-o", str(out), "-p", str(pid)],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return started


def table(results: list[dict]) -> str:
    roles = ["tree", "ui", "network", "web"]
    lines = [f"{'':28}" + "".join(f"{r:>10}" for r in roles) + f"{'net wakeups/s':>15}{'load':>8}"]
    for result in results:
        values = [result["tree_percent"]] + [result["percent"].get(r, 0.0) for r in roles[1:]]
        lines.append(f"{result['run']:28}" + "".join(f"{v:>9.1f}%" for v in values)
                     + f"{result['wakeups_per_second'].get('network', 0.0):>15.1f}{result['loadavg_before'][0]:>8}")
    return "\n".join(lines)


def medians(results: list[dict]) -> dict:
    pick = lambda role: statistics.median(  # noqa: E731
        r["tree_percent"] if role == "tree" else r["percent"].get(role, 0.0) for r in results)
    found = {role: pick(role) for role in ("tree", "ui", "network", "web")}
    found["network_wakeups_per_second"] = statistics.median(
        r["wakeups_per_second"].get("network", 0.0) for r in results)
    return found


def main() -> int:
    results = {"program": [], "minimal": []}
    with StandIn() as service, Desktop(microphone_rate=MIC_RATE) as desktop:
        bench = Bench(service, desktop)
        for number in range(1, RUNS + 1):
            order = ("program", "minimal") if number % 2 == 1 else ("minimal", "program")
            for which in order:
                result = bench.measure(which, number)
                results[which].append(result)
                print(json.dumps(result), flush=True)

    summary = {which: medians(found) for which, found in results.items()}
    ratio = summary["program"]["tree"] / summary["minimal"]["tree"]
    figures = {"seconds": SECONDS, "microphone_rate": MIC_RATE, "runs": results, "medians": summary,
               "ratio": ratio}
    (artifacts_dir() / "recording-bench.json").write_text(json.dumps(figures, indent=2))
    print(table(results["program"] + results["minimal"]))
    for which, found in summary.items():
        print(f"median {which:8} tree {found['tree']:.1f}%  ui {found['ui']:.2f}%  "
              f"network {found['network']:.2f}% ({found['network_wakeups_per_second']:.1f} wake-ups/s)  "
              f"web {found['web']:.1f}%")
    print(f"program / minimal: {ratio:.2f}x (goal <= {GOAL_RATIO}x); "
          f"UI process {summary['program']['ui']:.2f}% of a core (goal < {GOAL_UI_PERCENT}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
