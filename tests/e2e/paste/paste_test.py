"""The verified paste with the real program: the dashboard page calls
paste_dictation after a real shortcut press; the transcript is fetched from the
stand-in with the session's HttpOnly cookie and typed into another
application's text view with Control+V; the clipboard offered the concealment
hint meanwhile and holds what it held before (text, or an image byte for byte)
afterwards. Every refusal answers its code and message, and pastes nothing."""

import json
import struct
import sys
import time
import zlib
from pathlib import Path

from paste_support import (EARLIER, GOOD, HINT, LIMIT, PASTED, PREFIX, SESSION, Checks, Desktop, Dictation,
                           Response, StandIn, Target, answer, arm, job, paste, read_clipboard, refused,
                           serve_transcripts, sign_in, transcript_requests, utc, wait_for)
from e2e import artifacts_dir

checks = Checks()
check = checks.check

def endless():
    while True:
        yield b" " * 16384


def slow():
    time.sleep(17)
    return Response(200, json.dumps(answer(SLOW)), content_type="application/json")


# job -> what the stand-in answers, and the message of the refusal.
REFUSALS = {
    job(1): (lambda: Response(302, b"", {"Location": "/en-us/signin"}), "dictation is unavailable for this session"),
    job(2): (lambda: Response(500, json.dumps(answer(job(2)))), "dictation is unavailable for this session"),
    job(3): (lambda: Response(200, b'{"success": true, "data": ' + b" " * 10_000_000 + b"}"),
             "dictation response too large"),
    job(4): (lambda: Response(200, endless()), "dictation response too large"),
    job(5): (lambda: Response(200, b'{"success": true, "data": {'), "invalid dictation response"),
    job(6): (lambda: Response(200, json.dumps(answer(job(6))).encode().replace(b"Hello", b"Hel\xfflo")),
             "invalid dictation response"),
    job(7): (lambda: Response(200, json.dumps(answer(job(70)))), "dictation is not a completed server result"),
    job(8): (lambda: Response(200, json.dumps(answer(job(8), status="RUNNING"))),
             "dictation is not a completed server result"),
    job(9): (lambda: Response(200, json.dumps(answer(job(9), createdAt=utc(-3600)))),
             "dictation does not belong to this native recording"),
    job(10): (lambda: Response(200, json.dumps(answer(job(10), text="x\u200by"))),
              "text contains invisible characters"),
    job(12): (lambda: Response(200, json.dumps(answer(job(12), text="red \u001b[31m alert"))),
              "text contains control characters"),
    job(13): (lambda: Response(200, json.dumps(answer(job(13), text=" \n\t \n"))), "cannot paste empty text"),
}
SLOW = job(11)
# A text of tens of megabytes, as a log or a data export copied whole.
BIG_TEXT = 70_000_000
BAD_IDS = ["", "not-a-uuid", GOOD + "/../../x", GOOD[:-1], " " + GOOD, "urn:uuid:", "{" + GOOD, GOOD.replace("-", "_")]


def png(width=16, height=16) -> bytes:
    rows = b"".join(b"\0" + b"".join(bytes((x * 15, y * 15, 99, 255)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def memory_kib(pid, field) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def sanitized(pid) -> bool:
    """A sanitizer's allocator holds freed memory back for a while: resident
    memory tells nothing of the program's own use there."""
    maps = Path(f"/proc/{pid}/maps").read_text()
    return "libasan" in maps or "libtsan" in maps


def peak_growth_kib(app, job_ids) -> int:
    """How far the program's resident memory rose above where it was while the
    jobs were answered (its peak is reset first)."""
    Path(f"/proc/{app.program.pid}/clear_refs").write_text("5")
    before = memory_kib(app.program.pid, "VmRSS")
    for job_id in job_ids:
        paste(app, job_id)
    return memory_kib(app.program.pid, "VmHWM") - before


with StandIn() as service, Desktop() as desktop:
    serve_transcripts(service, dict({job_id: make for job_id, (make, _) in REFUSALS.items()}, **{SLOW: slow}))
    app = Dictation(service, desktop)
    target = Target(desktop, app, "--text", EARLIER, name="text-target")

    got = paste(app, GOOD)
    check(got == refused("not_armed", "no native dictation is awaiting a paste"), f"unarmed: {got}")
    check(not transcript_requests(service), "an unarmed paste asked the service")

    arm(app, target)
    got = paste(app, GOOD)
    check(got == refused("unverified", "sign in again before dictating"), f"without the session cookie: {got}")
    check(not transcript_requests(service), "a paste without the session cookie asked the service")

    # The dashboard sets the session cookie, out of the page scripts' reach.
    sign_in(service, app)
    arm(app, target)

    for bad in BAD_IDS:
        got = paste(app, bad)
        check(got == refused("unverified", "invalid dictation identifier"), f"job id {bad!r}: {got}")
    check(not transcript_requests(service), "a malformed job id reached the service")

    for job_id, (_, message) in REFUSALS.items():
        code = "not_armed" if message.startswith(("text contains", "cannot paste")) else "unverified"
        got = paste(app, job_id)
        check(got == refused(code, message), f"job {job_id}: {got}")
    grown = peak_growth_kib(app, [job(3), job(4)] * 3)
    check(grown < 4 * 1024 or sanitized(app.program.pid),
          f"the program's memory rose by {grown} KiB over answers of 10 MB and more")

    began = time.monotonic()
    got = paste(app, SLOW)
    check(got == refused("unverified", "could not verify dictation"), f"a service slower than 15 s: {got}")
    check(time.monotonic() - began < 17, "the request was not cut off at its time limit")
    check(target.text() == "", f"a refused paste typed {target.text()!r}")
    kept = json.loads(read_clipboard(desktop, "--read-text"))
    check(kept == EARLIER, f"after the refusals the clipboard holds {kept!r}")

    app.focus_main()
    got = paste(app, GOOD.upper())
    check(got == refused("app_in_front", "Velmora is the application in front"), f"main window in front: {got}")

    target.focus()
    pastes_before = len(target.events("targets-at-paste"))
    got = paste(app, "{" + GOOD.upper() + "}")
    check(got == {"ok": True, "value": {"characters": len(PASTED)}}, f"the verified paste answered {got}")
    wait_for("the pasted text", lambda: target.text() == PASTED, LIMIT)
    offered = target.events("targets-at-paste")[pastes_before:]
    check(offered and HINT in offered[0]["targets"], f"during the paste the clipboard offered {offered}")
    sent = transcript_requests(service)[-1]
    check(sent["path"] == PREFIX + GOOD, f"the transcript was asked as {sent['path']}")
    cookies = [v for k, v in sent["headers"] if k.lower() == "cookie"]
    check(cookies == [f"access_token={SESSION}"], f"the transcript request carried the cookies {cookies}")
    wait_for("the earlier text back on the clipboard",
             lambda: json.loads(read_clipboard(desktop, "--read-text")) == EARLIER, LIMIT)
    targets = json.loads(read_clipboard(desktop, "--read-targets"))
    check(HINT not in targets, f"the restored clipboard still carries the hint: {targets}")

    got = paste(app, GOOD)
    check(got == refused("not_armed", "no native dictation is awaiting a paste"), f"a second paste: {got}")
    check(target.text() == PASTED, f"the second paste typed: {target.text()!r}")

    # An image on the clipboard comes back byte for byte.
    target.program.stop()
    image_file = Path(artifacts_dir()) / "copied.png"
    image_file.write_bytes(png())
    image_target = Target(desktop, app, "--image", str(image_file), name="image-target")
    before = Path(artifacts_dir()) / "before.png"
    after = Path(artifacts_dir()) / "after.png"
    read_clipboard(desktop, "--read-image", str(before))
    arm(app, image_target)
    got = paste(app, GOOD)
    check(got == {"ok": True, "value": {"characters": len(PASTED)}}, f"the paste over an image answered {got}")
    wait_for("the text pasted over an image", lambda: image_target.text() == PASTED, LIMIT)
    wait_for("the image back on the clipboard", lambda: HINT not in json.loads(
        read_clipboard(desktop, "--read-targets")), LIMIT)
    read_clipboard(desktop, "--read-image", str(after))
    check(after.read_bytes() == before.read_bytes(), "the image came back changed")

    # A text of tens of megabytes comes back whole.
    image_target.program.stop()
    big = Target(desktop, app, "--big-text", str(BIG_TEXT), name="big-text-target")
    copied = json.loads(read_clipboard(desktop, "--read-text-digest"))
    check(copied[1] == BIG_TEXT, f"the big text was copied as {copied}")
    arm(app, big)
    got = paste(app, GOOD)
    check(got == {"ok": True, "value": {"characters": len(PASTED)}}, f"the paste over a big text answered {got}")
    wait_for("the text pasted over a big text", lambda: big.text() == PASTED, LIMIT)
    wait_for("the big text back on the clipboard",
             lambda: json.loads(read_clipboard(desktop, "--read-text-digest")) == copied, LIMIT, interval=1)
    check(app.program.running, "the program ended")

sys.exit(checks.finish("verified transcripts were pasted and every refusal answered"))
