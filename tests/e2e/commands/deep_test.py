"""Deeply nested payloads, refused or admitted, synchronous or asynchronous: the
program answers each and keeps running; past 256 levels the arguments are
refused as unreadable, after the permission table and the page policy had their
say. A page reaches depths beyond what its JSON.stringify makes by posting the
text to the relay itself."""

from e2e import Checks

from commands_support import GATE, START, Visit, acl, answer, call, error, main, probe_session, raw, run_plan

PASTE = "paste_dictation"
TOO_DEEP = f"invalid args `jobId` for command `{PASTE}`: the arguments nest deeper than 256 levels"


def arrays(depth: int) -> str:
    """A page expression for the JSON text of `depth` nested arrays."""
    return f"'['.repeat({depth}) + ']'.repeat({depth})"


def inside(depth: int) -> str:
    """A page expression for the text of a valid paste payload carrying `depth` nested arrays."""
    return f"'{{\"jobId\": \"job-ok\", \"extra\": ' + {arrays(depth)} + '}}'"


def test(checks: Checks) -> None:
    visits = [
        Visit(START, [raw(PASTE, args_js=arrays(1_000_000), want=error(acl(PASTE)), name="refused by the table")]),
        Visit("/en-us/dashboards", [raw(PASTE, args_js=arrays(1_000_000), want=error(GATE),
                                        name="refused by the page policy")]),
        Visit("/en-us/dashboard", [
            raw("stop_capture", args_js=arrays(1_000_000), want=answer(None), body="stop_capture",
                name="a synchronous command, 1,000,000 levels"),
            # About as deep as the page's JSON.stringify goes (it fails at about 45,000).
            call(PASTE, js=f"({{jobId: 'job-ok', extra: JSON.parse({arrays(30_000)})}})",
                 want=error(TOO_DEEP), name="invoke, 30,000 levels"),
            raw(PASTE, args_js=inside(100_000), want=error(TOO_DEEP),
                name="an asynchronous command, 100,000 levels"),
            raw(PASTE, args_js=inside(255), want=answer({"characters": 6}), body=PASTE,
                name="an asynchronous command, 255 levels inside"),
            raw(PASTE, args_js=arrays(1_000_000), want=error(TOO_DEEP),
                name="an asynchronous command, 1,000,000 levels"),
            call("stop_capture", want=answer(None), body="stop_capture", name="still answering"),
        ]),
    ]
    with probe_session("plan") as session:
        run_plan(session, visits, checks)


if __name__ == "__main__":
    main(test)
