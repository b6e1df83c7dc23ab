"""Arguments as pages can send them, read by the real dispatcher: every bad
payload is refused with an error naming the command and the key before any body
runs; unknown keys are ignored; megabyte texts arrive whole; payloads nested
deeper than 256 levels or not JSON at all are refused as unreadable by the first
argument a command takes; what JSON cannot carry (BigInt, cycles) is refused in the page, and
malformed messages posted to the relay by hand are refused by the shell."""

import re

from e2e import Checks

from commands_support import START, Visit, answer, call, error, main, probe_session, raw, result, run_plan


def missing(command: str, key: str) -> str:
    return f"invalid args `{key}` for command `{command}`: command {command} missing required key {key}"


def wrong(command: str, key: str, found: str, expected: str = "a string") -> str:
    return f"invalid args `{key}` for command `{command}`: invalid type: {found}, expected {expected}"


def unreadable(command: str, key: str, why: str) -> str:
    return f"invalid args `{key}` for command `{command}`: {why}"


TOO_DEEP = "the arguments nest deeper than 256 levels"
NOT_JSON = "the arguments are not valid JSON"


def nested(depth: int) -> str:
    """A page expression for `depth` levels of nested arrays."""
    return f"(() => {{ let v = 0; for (let i = 0; i < {depth}; ++i) v = [v]; return v; }})()"


PASTE = "paste_dictation"
CAPTURE = "start_capture"
REPORT = "report_dictation_phase"
CHANNEL = "new __VELMORA__.Channel()"
MIB = 1 << 20

# The page compares a megabyte-sized answer itself and reports only whether it matched.
SAME_ECHO = ("(r) => ({ok: r.ok, length: String(r.error).length, same: r.error === 'report refused: ' + "
             "JSON.stringify({code: null, label: 'L'.repeat(1 << 20), phase: 'fail'})})")


def test(checks: Checks) -> None:
    paste = [
        # Missing, null and undefined all read as absent.
        call(PASTE, want=error(missing(PASTE, "jobId"))),
        call(PASTE, {}, want=error(missing(PASTE, "jobId"))),
        call(PASTE, {"jobId": None}, want=error(missing(PASTE, "jobId"))),
        call(PASTE, js="({jobId: undefined})", want=error(missing(PASTE, "jobId"))),
        call(PASTE, js="({jobId: NaN})", want=error(missing(PASTE, "jobId"))),
        call(PASTE, {"JobId": "job-ok", "jobid": "job-ok"}, want=error(missing(PASTE, "jobId"))),
        # Wrong types, each described.
        call(PASTE, {"jobId": 7}, want=error(wrong(PASTE, "jobId", "integer `7`"))),
        call(PASTE, {"jobId": -1.5}, want=error(wrong(PASTE, "jobId", "floating point `-1.5`"))),
        call(PASTE, {"jobId": True}, want=error(wrong(PASTE, "jobId", "boolean `true`"))),
        call(PASTE, {"jobId": ["job-ok"]}, want=error(wrong(PASTE, "jobId", "sequence"))),
        call(PASTE, {"jobId": {"id": "job-ok"}}, want=error(wrong(PASTE, "jobId", "map"))),
        # Payloads that are not objects.
        *[call(PASTE, payload, want=error(missing(PASTE, "jobId")), name=f"{PASTE} with payload {payload!r}")
          for payload in ("job-ok", ["job-ok"], 42, None, True, "")],
        # Commands without arguments take any payload.
        call("stop_capture", "anything", want=answer(None), body="stop_capture"),
        call("list_input_devices", [1, 2], want=result(lambda r: r["ok"] and len(r["value"]["devices"]) == 2),
             body="list_input_devices"),
        # Unknown keys are ignored.
        call(PASTE, {"jobId": "job-ok", "JobId": 5, "extra": {"a": [1, None]}}, want=answer({"characters": 6}),
             body=PASTE),
    ]
    capture = [
        call(CAPTURE, {"deviceId": "json:1"}, want=error(missing(CAPTURE, "onSamples"))),
        call(CAPTURE, {"deviceId": "json:1", "onSamples": "x"},
             want=error(wrong(CAPTURE, "onSamples", 'string "x"', "a page channel"))),
        call(CAPTURE, {"deviceId": "json:1", "onSamples": {"__VELMORA_CHANNEL__": 5}},
             want=error(wrong(CAPTURE, "onSamples", "map", "a page channel"))),
        call(CAPTURE, {"deviceId": "json:1", "onSamples": {"__VELMORA_CHANNEL__": "a", "more": 1}},
             want=error(wrong(CAPTURE, "onSamples", "map", "a page channel"))),
        call(CAPTURE, js=f"({{deviceId: 5, onSamples: {CHANNEL}}})",
             want=error(wrong(CAPTURE, "deviceId", "integer `5`"))),
        # A long wrong value is cut in the message.
        call(CAPTURE, js=f"({{deviceId: 'json:1', onSamples: 'c'.repeat({MIB})}})",
             want=error(wrong(CAPTURE, "onSamples", 'string "' + "c" * 40 + '…"', "a page channel"))),
        call(CAPTURE, js=f"({{onSamples: {CHANNEL}, deviceId: 'json:1', extra: true}})",
             want=answer({"sampleRate": 48000, "channels": 1}), body=CAPTURE),
    ]
    report = [
        call(REPORT, {"phase": "listening"}, want=error(missing(REPORT, "label"))),
        call(REPORT, {"label": "L"}, want=error(missing(REPORT, "phase"))),
        call(REPORT, {"phase": "listening", "label": "L", "code": 5}, want=error(wrong(REPORT, "code", "integer `5`"))),
        call(REPORT, {"phase": "listening", "label": "L", "code": None}, want=answer(None), body=REPORT),
    ]
    large = [
        call(PASTE, js=f"({{jobId: 'x'.repeat({MIB})}})", want=answer({"characters": MIB}), body=PASTE),
        # Two-byte and four-byte UTF-8 arrive whole.
        call(PASTE, js=f"({{jobId: 'é'.repeat({MIB // 2}) + '😀'}})", want=answer({"characters": MIB // 2 + 1}),
             body=PASTE),
        call(REPORT, js=f"({{phase: 'fail', label: 'L'.repeat({MIB})}})", summary=SAME_ECHO,
             want=result(lambda r: r["ok"] is False and r["same"]), body=REPORT),
        call(PASTE, js=f"({{jobId: 'job-ok', padding: 'p'.repeat({8 * MIB})}})", want=answer({"characters": 6}),
             body=PASTE),
    ]
    deep = [
        call(PASTE, js=nested(10_000), want=error(unreadable(PASTE, "jobId", TOO_DEEP))),
        call(PASTE, js=f"({{jobId: 'job-ok', extra: {nested(10_000)}}})",
             want=error(unreadable(PASTE, "jobId", TOO_DEEP))),
        call(PASTE, js=f"({{jobId: 'job-ok', extra: {nested(255)}}})", want=answer({"characters": 6}), body=PASTE),
        call(REPORT, js=f"({{phase: {nested(10_000)}, label: 'L'}})", want=error(unreadable(REPORT, "phase", TOO_DEEP))),
        call("stop_capture", js=nested(10_000), want=answer(None), body="stop_capture"),
    ]
    unsendable = [
        call(PASTE, js="({jobId: 1n})", want=error(re.compile(r"TypeError: .*BigInt.*"))),
        call(PASTE, js="(() => { const a = {jobId: 'job-ok'}; a.self = a; return a; })()",
             want=error(re.compile(r"TypeError: .*cyclic.*"))),
        call(PASTE, js="({toJSON() { throw new Error('no JSON for you'); }})",
             want=error("Error: no JSON for you")),
        # A lone surrogate is escaped by the page and refused by the native JSON reader.
        call(PASTE, js="({jobId: '\\ud800'})", want=error(unreadable(PASTE, "jobId", NOT_JSON))),
    ]
    # What invoke() would never send, posted to the relay by hand.
    by_hand = [
        raw(PASTE, "{", want=error(unreadable(PASTE, "jobId", NOT_JSON))),
        raw(PASTE, '{"jobId": "job-ok"} trailing', want=error(unreadable(PASTE, "jobId", NOT_JSON))),
        raw(PASTE, '{"jobId": "job-ok", "jobId": 7}', want=error(wrong(PASTE, "jobId", "integer `7`"))),
        raw(PASTE, '{"jobId": "a\\u0000b"}', want=answer({"characters": 3}), body=PASTE),
        # The relay's message text itself does not survive the trip as UTF-8.
        raw(PASTE, args_js="'{\"jobId\": \"' + '\\ud800' + '\"}'", want=error("malformed page call"),
            name="a raw lone surrogate in the text"),
    ]
    sign_in = [
        call("begin_native_auth", want=error(missing("begin_native_auth", "provider"))),
        call("begin_native_auth", {"provider": 1}, want=error(wrong("begin_native_auth", "provider", "integer `1`"))),
        call("begin_native_auth", {"provider": "google", "email": ["a"]},
             want=error(wrong("begin_native_auth", "email", "sequence"))),
        call("begin_native_auth", {"provider": "google", "email": None},
             want=answer({"provider": "google", "email": None}),
             body="begin_native_auth"),
    ]
    visits = [Visit(START, sign_in),
              Visit("/en-us/dashboard", paste + capture + report + large + deep + unsendable + by_hand)]
    with probe_session("plan") as session:
        run_plan(session, visits, checks)


if __name__ == "__main__":
    main(test)
