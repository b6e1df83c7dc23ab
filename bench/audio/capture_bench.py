"""Native capture measured with the real program in the sandbox, the desktop's
PulseAudio source playing speech: how long after its place in the stream each
20 ms chunk reaches the page (beyond the quickest chunk, so the server's own
buffering is left out), and the CPU time of the program's processes while a
page records through getUserMedia for 60 s. Prints the figures against their
goals and writes them to <artifacts>/capture-bench.json."""

import json
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e" / "microphone"))

from e2e import Desktop, StandIn, artifacts_dir  # noqa: E402

from microphone_support import Microphone  # noqa: E402

LATENCY_MS = 20_000
CPU_SECONDS = 60
TICKS = os.sysconf("SC_CLK_TCK")


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def family(root: int) -> list[int]:
    """The program and every process below it."""
    parents = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            parents[int(entry.name)] = int(fields[1])
    found = [root]
    for pid in found:
        found.extend(child for child, parent in parents.items() if parent == pid)
    return found


def threads(pid: int) -> dict[str, float]:
    """CPU seconds of each thread of a process, by thread name and id."""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue
        found[f"{name} {task.name}"] = cpu_seconds(pid, task.name)
    return found


def cpu_seconds(pid: int, thread: str | None = None) -> float:
    stat = Path(f"/proc/{pid}/task/{thread}/stat") if thread else Path(f"/proc/{pid}/stat")
    try:
        fields = stat.read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICKS


def main() -> int:
    with StandIn() as service, Desktop() as desktop:
        mic = Microphone(service, desktop)

        mic.command("rest", ms=LATENCY_MS + 500)
        got = mic.command("arrivals", ms=LATENCY_MS, timeout=LATENCY_MS / 1000 + 60)
        rate = got["info"]["sampleRate"]
        # Each chunk's lateness against the stream's own clock, its last sample due at count / rate.
        lateness = [t - 1000 * n / rate for t, n in zip(got["times"], got["counts"])]
        quickest = min(lateness)
        delays = [d - quickest for d in lateness]

        mic.command("gum", name="cpu")
        mic.wait_for_streams(1)
        mic.command("rest", ms=1000 * (CPU_SECONDS + 2))
        processes = family(mic.program.pid)
        before = {pid: cpu_seconds(pid) for pid in processes}
        ui_before = threads(mic.program.pid)
        began = time.monotonic()
        time.sleep(CPU_SECONDS)
        elapsed = time.monotonic() - began
        used = {pid: cpu_seconds(pid) - before[pid] for pid in processes}
        ui_after = threads(mic.program.pid)
        names = {pid: Path(f"/proc/{pid}/comm").read_text().strip() for pid in processes}
        mic.command("stop", name="cpu")
        mic.close()

    figures = {
        "chunks": len(delays),
        "delay_median_ms": percentile(delays, 0.5),
        "delay_p99_ms": percentile(delays, 0.99),
        "delay_max_ms": max(delays),
        "cpu_seconds": elapsed,
        "ui_process_percent_of_one_core": 100 * used[processes[0]] / elapsed,
        "all_processes_percent_of_one_core": 100 * sum(used.values()) / elapsed,
        "per_process_percent": {f"{names.get(pid, pid)} {pid}": 100 * u / elapsed for pid, u in used.items()},
        "ui_threads_percent": {name: 100 * (ui_after[name] - ui_before.get(name, 0)) / elapsed
                               for name in ui_after if ui_after[name] - ui_before.get(name, 0) > 0.05},
    }
    print(json.dumps(figures, indent=2))
    # Chunks wait up to the 40 ms delivery interval to travel to the page together.
    print(f"chunk delay p99 {figures['delay_p99_ms']:.1f} ms (goal < 55 ms: the delivery interval + 15 ms); "
          f"UI process {figures['ui_process_percent_of_one_core']:.2f}% of one core (goal < 2%)")
    (artifacts_dir() / "capture-bench.json").write_text(json.dumps(figures, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
