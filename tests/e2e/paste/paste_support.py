"""What the paste tests and the paste benchmark share: the transcript the
stand-in serves, another application in front (paste_target.py) and the real
shortcut press that arms the paste."""

import datetime
import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "dictation")]

from dictation_support import (DEFAULT_KEYS, LIMIT, PAGE_HTML, Checks, Desktop, Dictation, StandIn,  # noqa: E402
                               active_window, tap, wait_for)
from e2e import Response, app_host  # noqa: E402

TARGET = str(HERE / "paste_target.py")
PREFIX = "/api/transcriptions/v1/dictation/"
GOOD = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"
SESSION = "tok-5f3e"
TRANSCRIPT = "  Hello,   velmora \t world  \r\n\n  second line "
PASTED = "Hello, velmora world\nsecond line"
HINT = "x-kde-passwordManagerHint"
EARLIER = "what was copied before"


def job(n: int) -> str:
    return f"00000000-0000-4000-8000-{n:012d}"


def utc(seconds_from_now: float = 0) -> str:
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def answer(job_id: str, **data) -> dict:
    fields = {"id": job_id, "status": "COMPLETED", "createdAt": utc(), "text": TRANSCRIPT}
    fields.update(data)
    return {"success": True, "data": fields}


class Target:
    """The other application, in front, with its text view focused."""

    def __init__(self, desktop, app, *args, name):
        self.desktop = desktop
        self.app = app
        self.program = desktop.start_program(TARGET, list(args), name=name)
        self.program.wait_for_stdout(r'"kind": "ready"', LIMIT)
        self.window = desktop.wait_for_window(title="^Paste target$", pid=self.program.pid, timeout=LIMIT)

    def events(self, kind):
        events = [json.loads(line) for line in self.program.stdout_lines() if line.startswith("{")]
        return [e for e in events if e["kind"] == kind]

    def text(self) -> str:
        texts = self.events("text")
        return texts[-1]["text"] if texts else ""

    def focus(self):
        self.desktop.xdotool("windowactivate", str(self.window.id))
        wait_for("the paste target in front", lambda: not self.app.focused() and self._active(), LIMIT)

    def _active(self):
        return active_window(self.desktop) == self.window.id


def read_clipboard(desktop, what, *more):
    done = desktop.run(["/usr/bin/python3", TARGET, what, *more])
    return done.stdout


def arm(app, target):
    """A real press of the shortcut with the target in front; the page answers it."""
    # Only a press made at rest arms the gate.
    app.invoke("report_dictation_phase", {"phase": "idle", "label": ""})
    target.focus()
    answers = len(app.values("answered"))
    app.answer(pressed=("recording", "Listening"))
    tap(app.desktop, *DEFAULT_KEYS)
    wait_for("the page to answer the press", lambda: len(app.values("answered")) > answers, LIMIT)
    app.answer(pressed=None)


def paste(app, job_id):
    return app.invoke("paste_dictation", {"jobId": job_id})


def refused(code, message):
    return {"ok": False, "error": {"code": code, "message": message}}


def transcript_requests(service):
    return [r for r in service.requests(host=app_host()) if r["path"].startswith(PREFIX)]




def serve_transcripts(service, answers=None):
    """The transcript endpoint: GOOD's transcript, or answers[job]() for other
    jobs, to requests that carry the session cookie."""
    answers = answers or {}

    def handler(request):
        job_id = request.path[len(PREFIX):]
        if request.cookies.get("access_token") != SESSION:
            return Response(401, "{}", content_type="application/json")
        if job_id == GOOD:
            return Response(200, json.dumps(answer(GOOD)), content_type="application/json")
        if job_id in answers:
            return answers[job_id]()
        return Response(404, "{}")
    service.route(PREFIX + "*", host=app_host(), handler=handler)


def sign_in(service, app):
    """Reloads the dashboard with the session cookie set, HttpOnly."""
    service.route("/en-us/dashboard", host=app_host(), body=PAGE_HTML, content_type="text/html; charset=utf-8",
                  headers={"Cache-Control": "no-store"},
                  cookies=[f"access_token={SESSION}; Path=/; Secure; HttpOnly"])
    loads = len(app.values("loaded"))
    app.send({"do": "go", "url": "/en-us/dashboard"})
    app.loaded(after=loads)
