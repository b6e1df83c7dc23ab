"""What the page command tests share: the probe program (the real program with
stand-in command bodies) in a desktop, the stand-in serving the test pages, and
a plan that walks the main window through pages, makes calls on each, and checks
every answer and every body call the probe logged."""

from __future__ import annotations

import json
import re
import sys
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator

from e2e import Checks, Desktop, HarnessError, Program, Response, StandIn, app_host, wait_for
from sandbox import time_scale

HERE = Path(__file__).resolve().parent
PAGES = HERE / "pages"
# A host the navigation policy lets into frames, on another origin.
FRAME_HOST = "js.stripe.com"
GATE = "native command is unavailable on this page"
START = "/en-us/signin"  # where the main window starts


def acl(command: str) -> str:
    return f"Command {command} not allowed by ACL"


def page_html(scenario: str) -> str:
    """Every page of the app host not served from PAGES: the scenario's script
    runs in it, after the shared helpers (which stretch their deadlines as the
    harness does)."""
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title>"
            f"<script>window.__e2eTimeScale = {time_scale()};</script>"
            "<script src=\"/__harness.js\"></script><script src=\"/page.js\"></script>"
            f"<script src=\"/{scenario}.js\"></script></head><body></body></html>")


@dataclass
class Session:
    service: StandIn
    desktop: Desktop
    program: Program

    def report(self, key: str, where: Callable[[Any], bool] = lambda value: True,
               timeout: float = 60.0) -> Any:
        """The value of the first report under key that satisfies where; a page error
        or an ended program fails at once instead of waiting."""
        def probe():
            errors = self.service.reports("page-error")
            if errors:
                raise HarnessError(f"the page failed: {errors[0]['value']}")
            if not self.program.running:
                raise HarnessError(f"the program ended with status {self.program.returncode}")
            found = [r["value"] for r in self.service.reports(key) if where(r["value"])]
            return found[0] if found else None
        return wait_for(f"the report {key!r}", probe, timeout=timeout)

    def probe_lines(self, kind: str) -> list[str]:
        """The probe's stderr lines "probe: <kind> ...", without the prefix."""
        prefix = f"probe: {kind} "
        return [line[len(prefix):] for line in self.program.stderr_lines() if line.startswith(prefix)]

    def body_calls(self) -> list[str]:
        """The command bodies that ran, in order, each with its logged detail."""
        return self.probe_lines("call")


@contextmanager
def probe_session(scenario: str) -> Iterator[Session]:
    with StandIn(static={app_host(): PAGES, FRAME_HOST: PAGES},
                 fallback={app_host(): page_html(scenario)}) as service:
        with Desktop(speech=None) as desktop:
            program = desktop.start_program()
            yield Session(service, desktop, program)


# --- plans -------------------------------------------------------------------

def matches(expected: Any, actual: Any) -> bool:
    if isinstance(expected, re.Pattern):
        return isinstance(actual, str) and expected.fullmatch(actual) is not None
    if callable(expected):
        return bool(expected(actual))
    return expected == actual


@dataclass
class Want:
    """What a step's result must be: answered with a value, or rejected with an error."""
    ok: bool | None
    value: Any = None

    def accepts(self, result: dict) -> bool:
        if self.ok is None:
            return matches(self.value, result)
        key = "value" if self.ok else "error"
        return result.get("ok") is self.ok and key in result and matches(self.value, result[key])

    def __str__(self) -> str:
        kind = {True: "answer", False: "error", None: "result"}[self.ok]
        if isinstance(self.value, re.Pattern):
            return f"{kind} matching {self.value.pattern!r}"
        if callable(self.value):
            return f"{kind} passing {self.value.__name__}"
        return f"{kind} {shorten(self.value)}"


def answer(value: Any) -> Want:
    return Want(True, value)


def error(value: Any) -> Want:
    return Want(False, value)


def result(value: Any) -> Want:
    return Want(None, value)


@dataclass
class Step:
    page: dict  # what the page does: {"call", "args" | "js", "summary"}, {"raw": ...} or {"push"}
    want: Want | None = None
    body: str | None = None  # the command body the probe must log for this step
    name: str = ""

    def describe(self) -> str:
        if self.name:
            return self.name
        text = json.dumps(self.page, ensure_ascii=False)
        return text if len(text) < 160 else text[:157] + "..."


def call(command: str, args: Any = ..., *, js: str | None = None, summary: str | None = None,
         want: Want | None = None, body: str | None = None, name: str = "") -> Step:
    page: dict = {"call": command}
    if js is not None:
        page["js"] = js
    elif args is not ...:
        page["args"] = args
    if summary:
        page["summary"] = summary
    return Step(page, want, body, name)


def raw(command: Any, args: Any = ..., *, args_js: str | None = None, want: Want | None = None,
        body: str | None = None, name: str = "") -> Step:
    message: dict = {"command": command}
    if args_js is not None:
        message["argsJs"] = args_js
    else:
        message["args"] = args
    return Step({"raw": message}, want, body, name)


def push(path: str) -> Step:
    return Step({"push": path}, result({"pushed": path.split("?")[0]}))


@dataclass
class Visit:
    path: str  # path and query of the page the steps run on
    steps: list[Step] = field(default_factory=list)


def run_plan(session: Session, visits: list[Visit], checks: Checks, timeout: float = 120.0) -> list[dict]:
    """Walks the main window through the visits (the first is where it starts),
    runs each visit's steps on its page, checks every result and, at the end,
    that exactly the expected command bodies ran, in order. Returns the results."""
    progress = {"next": 0}

    def plan(request):
        index = progress["next"]
        path = request.json()["path"]
        if index >= len(visits) or visits[index].path != path:
            expected = visits[index].path if index < len(visits) else "no further page"
            print(f"FAIL: the main window is on {path}, the plan expected {expected}", flush=True)
            return Response(500, "off the plan\n", content_type="text/plain")
        progress["next"] = index + 1
        following = visits[index + 1].path if index + 1 < len(visits) else None
        body = json.dumps({"index": index, "steps": [s.page for s in visits[index].steps], "next": following})
        return Response(200, body, content_type="application/json")

    session.service.route("/e2e/plan", host=app_host(), method="POST", handler=plan)
    results = []
    for index, visit in enumerate(visits):
        try:
            report = session.report("visit", lambda v, i=index: v["index"] == i, timeout)
        except HarnessError as failure:
            ran = session.body_calls()[-3:]
            checks.check(False, f"{visit.path}: {failure}; the last bodies that ran: {ran}")
            return results
        results.append(report)
        for position, (step, got) in enumerate(zip(visit.steps, report["results"])):
            if step.want is not None:
                checks.check(step.want.accepts(got), f"{visit.path} step {position + 1} "
                             f"{step.describe()}: expected {step.want}, got {shorten(got)}")
    expected = [s.body for v in visits for s in v.steps if s.body]
    ran = [line.split(" ", 1)[0] for line in session.body_calls()]
    checks.check(ran == expected, f"the bodies that ran: {ran}, expected {expected}")
    checks.check(session.program.running, f"the program ended with status {session.program.returncode}")
    return results


def shorten(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) < 400 else text[:397] + "..."


def main(test: Callable[[Checks], None]) -> None:
    checks = Checks()
    test(checks)
    sys.exit(checks.finish())
