"""Start-up failures end the program with status 101 and one line naming the
cause, before any window exists."""

import os
import subprocess
import sys

PROGRAM = os.environ["VELMORA_E2E_PROGRAM"]


def main() -> int:
    environment = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    environment["GDK_BACKEND"] = "x11"
    finished = subprocess.run([PROGRAM], env=environment, capture_output=True, text=True, timeout=30)
    lines = [line for line in finished.stderr.splitlines() if line.strip()]
    failures = []
    if finished.returncode != 101:
        failures.append(f"exit status {finished.returncode}, expected 101")
    if not lines or not lines[-1].startswith("error while building Velmora desktop: "):
        failures.append(f"standard error: {lines}")
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
