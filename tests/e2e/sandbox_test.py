"""The sandbox launcher seen from outside: usage: sandbox_test.py RUN_IN_SANDBOX

The command's status comes back, nothing the command does under /tmp, /var/tmp,
/dev/shm, /run or /etc/hosts reaches the host, no process it leaves running
outlives it, and of the host's /tmp the command sees only the paths it was
given to keep."""

import os
import re
import secrets
import subprocess
import sys
import tempfile
from pathlib import Path

from checks import Checks
from sandbox import scaled

launcher = sys.argv[1]
checks = Checks()
check = checks.check


def run(*args, **kwargs):
    result = subprocess.run([launcher, *args], capture_output=True, text=True, timeout=scaled(60), **kwargs)
    if result.returncode == 77:
        print(result.stdout, end="")
        sys.exit(77)
    return result


def host_processes_with(marker):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if marker.encode() in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


marker = f"velmora-e2e-probe-{secrets.token_hex(6)}"
hosts_before = Path("/etc/hosts").read_bytes()
bundle_before = Path("/etc/ssl/certs/ca-certificates.crt").read_bytes()

# A command that litters every private folder, edits /etc/hosts, leaves a
# process behind and fails with its own status.
script = f"""
set -e
for dir in /tmp /var/tmp /dev/shm /run; do echo x > "$dir/{marker}"; done
echo "127.0.0.1 {marker}.example" >> /etc/hosts
getent hosts app.velmora.io extra.{marker}.example > /tmp/{marker}.hosts
cp /tmp/{marker}.hosts "$OUT"
(exec -a {marker}-sleeper sleep 300) >/dev/null 2>&1 &
exit 7
"""
# Scratch folders where the sandbox can see them: not under /tmp.
scratch_base = os.getcwd()
with tempfile.TemporaryDirectory(dir=scratch_base) as out:
    result = run("--host", f"extra.{marker}.example", "--", "bash", "-c", script,
                 env=dict(os.environ, OUT=f"{out}/hosts"))
    check(result.returncode == 7, f"the launcher exited with {result.returncode}, not the command's 7: "
                                  f"{result.stderr}")
    resolved = Path(out, "hosts").read_text() if Path(out, "hosts").exists() else ""
    check(re.search(r"^127\.0\.0\.1\s+app\.velmora\.io$", resolved, re.M),
          f"app.velmora.io did not resolve to 127.0.0.1: {resolved!r}")
    check(re.search(rf"^127\.0\.0\.1\s+extra\.{marker}\.example$", resolved, re.M),
          f"a --host name did not resolve: {resolved!r}")

for folder in ("/tmp", "/var/tmp", "/dev/shm", "/run"):
    check(not Path(folder, marker).exists(), f"{folder}/{marker} reached the host")
check(not Path(f"/tmp/{marker}.hosts").exists(), "a file under /tmp reached the host")
check(Path("/etc/hosts").read_bytes() == hosts_before, "the host's /etc/hosts changed")
check(Path("/etc/ssl/certs/ca-certificates.crt").read_bytes() == bundle_before, "the host's CA bundle changed")
survivors = host_processes_with(f"{marker}-sleeper")
check(not survivors, "a process left behind outlived the sandbox")
for pid in survivors:
    os.kill(pid, 9)

# The status of a command killed by a signal, and of one that cannot start.
result = run("--", "bash", "-c", "kill -KILL $$")
check(result.returncode == 128 + 9, f"a command killed by SIGKILL gave {result.returncode}")
result = run("--", f"/nonexistent/{marker}")
check(result.returncode == 127, f"a missing command gave {result.returncode}")

# The artifacts folder: made, and emptied on the next run, but never one the launcher did not make.
with tempfile.TemporaryDirectory(dir=scratch_base) as scratch:
    artifacts = Path(scratch, "artifacts")
    result = run("--artifacts", str(artifacts), "--", "bash", "-c", 'touch "$VELMORA_E2E_ARTIFACTS/shot.png"')
    check(result.returncode == 0 and (artifacts / "shot.png").exists(), f"no artifact was kept: {result.stderr}")
    result = run("--artifacts", str(artifacts), "--", "true")
    check(not (artifacts / "shot.png").exists(), "the artifacts folder was not emptied for a new run")
    foreign = Path(scratch, "foreign")
    foreign.mkdir()
    (foreign / "keep").write_text("mine")
    result = run("--artifacts", str(foreign), "--", "true")
    check(result.returncode != 0 and (foreign / "keep").exists(), "the launcher used a folder it did not make")

# Paths under the host's /tmp: those kept are there inside, as they are outside,
# and nothing else of the host's /tmp is.
source_tree = Path(launcher).resolve().parents[3]  # kept by the launcher wherever it is
with tempfile.TemporaryDirectory(prefix="velmora-e2e-sandbox-", dir="/tmp") as scratch:
    kept, hidden, artifacts = Path(scratch, "kept folder"), Path(scratch, "hidden"), Path(scratch, "artifacts")
    kept.mkdir()
    hidden.mkdir()
    (kept / "in").write_text("from outside\n")
    (hidden / "in").write_text("from outside")
    script = """
    cat "$KEPT/in"
    echo from inside > "$KEPT/out"
    touch "$VELMORA_E2E_ARTIFACTS/shot.png"
    [ ! -e "$HIDDEN" ] || echo "hidden is there"
    ls -A /tmp | sed 's|^|in /tmp: |'
    ls -A "$SCRATCH" | sed 's|^|in scratch: |'
    printf '%s\n' "$VELMORA_SANDBOX_KEPT" | sed 's|^|kept: |'
    """
    # From /, so that the working folder, kept too, cannot stand in for a kept path.
    result = run("--keep", str(kept), "--artifacts", str(artifacts), "--", "bash", "-c", script, cwd="/",
                 env=dict(os.environ, KEPT=str(kept), HIDDEN=str(hidden), SCRATCH=scratch))
    lines = result.stdout.splitlines()

    def listed(prefix):
        return sorted(line[len(prefix):] for line in lines if line.startswith(prefix))
    check(result.returncode == 0, f"the command with kept paths under /tmp failed with {result.returncode}: "
                                  f"{result.stderr}")
    check(lines[:1] == ["from outside"], f"the kept folder was not readable inside: {result.stdout!r}")
    check((kept / "out").exists() and (kept / "out").read_text() == "from inside\n",
          "what the command wrote in a kept folder did not reach the host")
    check((artifacts / "shot.png").exists(), "an artifacts folder under /tmp was not kept")
    check("hidden is there" not in lines, "a folder under /tmp that was not kept is seen inside")
    expected_kept = [str(artifacts), str(kept)]
    if source_tree.is_relative_to("/tmp"):
        expected_kept.append(str(source_tree))
    check(listed("kept: ") == sorted(expected_kept), f"VELMORA_SANDBOX_KEPT inside: {listed('kept: ')}")
    tops = {Path(path).relative_to("/tmp").parts[0] for path in expected_kept}
    check(listed("in /tmp: ") == sorted(tops | {"home"}),
          f"inside, /tmp holds more than its home and the way to the kept paths: {listed('in /tmp: ')}")
    check(listed("in scratch: ") == ["artifacts", "kept folder"],
          f"inside, {scratch} holds more than the kept paths: {listed('in scratch: ')}")
    check(sorted(p.name for p in hidden.iterdir()) == ["in"], "the folder that was not kept changed")

    result = run("--keep", "/tmp", "--", "true")
    check(result.returncode not in (0, 77) and "/tmp" in result.stderr,
          f"--keep /tmp, which would undo the private /tmp, was taken: {result.returncode} {result.stderr}")

sys.exit(checks.finish("the sandbox launcher works"))
