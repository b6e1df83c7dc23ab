"""The desktop bridge's own logic inside WebKit, with a fake page API: its
cases (bridge_cases.js) run in bridge_runner (the program under test here),
each in a fresh document, under the harness's display and sound server."""

import sys
from pathlib import Path

from e2e import Checks, Desktop, HarnessError

HERE = Path(__file__).resolve().parent

checks = Checks()
check = checks.check


def main():
    with Desktop(speech=None, window_manager=False) as desktop:
        runner = desktop.start_program(None, [str(HERE / "fake_page_api.js"), str(HERE / "bridge_cases.js")])
        try:
            status = runner.wait(timeout=240)
        except (TimeoutError, HarnessError) as error:
            check(False, f"the runner did not finish: {error}")
            status = None
        lines = runner.stdout_lines()
        for line in lines:
            print(line)
        results = [line for line in lines if line.startswith(("PASS ", "FAIL "))]
        for line in results:
            check(line.startswith("PASS "), line)
        check(any(line.startswith("cases: ") for line in lines), "the runner listed no cases")
        check(status == 0, f"the runner exited with {status}: {runner.stderr_lines()[-20:]}")
    return checks.finish(f"every bridge case passed ({len(results)})")


if __name__ == "__main__":
    sys.exit(main())
