"""Start-up failures end the program with status 101 and one line naming the
cause, before any window exists."""

import os
import subprocess
import sys

from e2e import Checks, scaled

PROGRAM = os.environ["VELMORA_E2E_PROGRAM"]


def main() -> int:
    checks = Checks()
    environment = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
    environment["GDK_BACKEND"] = "x11"
    finished = subprocess.run([PROGRAM], env=environment, capture_output=True, text=True, timeout=scaled(60))
    lines = [line for line in finished.stderr.splitlines() if line.strip()]
    checks.check(finished.returncode == 101, f"exit status {finished.returncode}, expected 101")
    checks.check(lines and lines[-1].startswith("error while building Velmora desktop: "),
                 f"standard error: {lines}")
    return checks.finish("a failed start-up ends as expected")


if __name__ == "__main__":
    sys.exit(main())
