"""What the user had copied survives a paste, with real clipboard owners: a 4K
picture copied by a GTK program and by xclip comes back (the PNG byte for byte,
every other format offered again), a password manager's copy comes back with
its hint, the paste keys follow a Dvorak keymap switched to while the program
runs, an owner that never answers one target still gets its text back, and two
pastes started together type both transcripts in order and leave the earlier
copy on the clipboard."""

import json
import sys
from pathlib import Path

from paste_support import (GOOD, HINT, LIMIT, PASTED, PREFIX, Checks, Desktop, Dictation, Response, StandIn,
                           Target, answer, arm, paste, read_clipboard, serve_transcripts, sign_in, wait_for)
from paste_target import picture
from e2e import app_host, artifacts_dir

checks = Checks()
check = checks.check

SECOND = "00000000-0000-4000-8000-000000000021"
SECOND_TEXT = "a second dictation"
PICTURE = "3840x2160"
PASSWORD = "correct horse battery staple"
PASTED_OK = {"ok": True, "value": {"characters": len(PASTED)}}
META = {"TIMESTAMP", "TARGETS", "MULTIPLE", "SAVE_TARGETS"}


def targets(desktop) -> set[str]:
    return set(json.loads(read_clipboard(desktop, "--read-targets"))) - META


def clipboard_text(desktop):
    return json.loads(read_clipboard(desktop, "--read-text"))


def paste_over(what, app, target, job_id=GOOD, pasted=PASTED):
    """Arms with a real press, pastes, and waits for the text in the target."""
    before = target.text()
    arm(app, target)
    got = paste(app, job_id)
    check(got == {"ok": True, "value": {"characters": len(pasted)}}, f"{what}: the paste answered {got}")
    wait_for(f"{what}: the pasted text", lambda: target.text() == before + pasted, LIMIT)


def own(desktop, name, *specs):
    """Another program owning the clipboard with exactly these targets."""
    owner = desktop.start_program(str(Path(__file__).resolve().parent / "paste_target.py"), ["--own", *specs],
                                  name=name)
    owner.wait_for_stdout(r'"kind": "ready"', LIMIT)
    return owner


def asked(owner, target):
    return any(json.loads(line) == {"kind": "asked", "target": target}
               for line in owner.stdout_lines() if line.startswith("{"))


with StandIn() as service, Desktop() as desktop:
    serve_transcripts(service, {SECOND: lambda: Response(200, json.dumps(answer(SECOND, text=SECOND_TEXT)),
                                                         content_type="application/json")})
    app = Dictation(service, desktop)
    sign_in(service, app)
    artifacts = Path(artifacts_dir())

    # A GTK program's 4K picture: 18 formats, three 24 MB BMPs among them.
    owner = Target(desktop, app, "--image-size", PICTURE, name="image-owner")
    offered = targets(desktop)
    before = artifacts / "gtk-before.png"
    read_clipboard(desktop, "--read-image", str(before))
    paste_over("over a GTK program's 4K picture", app, owner)
    wait_for("the picture back on the clipboard", lambda: HINT not in targets(desktop), LIMIT)
    check(targets(desktop) == offered, f"the picture came back as {sorted(targets(desktop))}, "
                                       f"not as {sorted(offered)}")
    after = artifacts / "gtk-after.png"
    read_clipboard(desktop, "--read-image", str(after))
    check(after.read_bytes() == before.read_bytes(), "the GTK program's picture came back changed")
    owner.program.stop()

    # The same picture from xclip, which offers its PNG alone.
    target = Target(desktop, app, name="target")
    png = artifacts / "xclip.png"
    picture(PICTURE).savev(str(png), "png", [], [])
    xclip = desktop.start_program("/usr/bin/xclip", ["-quiet", "-selection", "clipboard", "-t", "image/png",
                                                     "-i", str(png)], name="xclip")
    wait_for("xclip owning the clipboard", lambda: "image/png" in targets(desktop), LIMIT)
    paste_over("over xclip's picture", app, target)
    wait_for("xclip's picture back on the clipboard", lambda: targets(desktop) == {"image/png"}, LIMIT)
    came_back = artifacts / "xclip-after.png"
    read_clipboard(desktop, "--read-image", str(came_back))
    check(came_back.read_bytes() == png.read_bytes(), "xclip's picture came back changed")

    # A password manager's copy stays out of clipboard history afterwards too.
    own(desktop, "password-manager", f"UTF8_STRING={PASSWORD}", f"{HINT}=secret")
    paste_over("over a password", app, target)
    wait_for("the password back on the clipboard", lambda: clipboard_text(desktop) == PASSWORD, LIMIT)
    hint = json.loads(read_clipboard(desktop, "--read-target", HINT))
    check(hint == "secret", f"the password came back with the hint {hint!r}")

    # A keymap where "v" is not at the V position, switched to while the program runs.
    desktop.run(["setxkbmap", "-layout", "us", "-variant", "dvorak"])
    paste_over("on Dvorak", app, target)

    # An owner that never answers one of its targets.
    slow = own(desktop, "slow-owner", "UTF8_STRING=the slow owner's text", "application/x-slow=late",
               "--slow", "application/x-slow")
    paste_over("over a slow owner", app, target)
    wait_for("the slow owner's text back", lambda: clipboard_text(desktop) == "the slow owner's text", LIMIT)
    check(asked(slow, "application/x-slow"), "the slow target was never asked for")

    # Two pastes together: the second arming and call come while the first
    # waits for a slow owner.
    slow = own(desktop, "slow-owner-2", "UTF8_STRING=copied before two pastes", "application/x-slow=late",
               "--slow", "application/x-slow")
    arm(app, target)
    before_two = target.text()
    first = app.send({"do": "startInvoke", "command": "paste_dictation", "args": {"jobId": GOOD}})
    wait_for("the first paste saving the clipboard", lambda: asked(slow, "application/x-slow"), LIMIT)
    arm(app, target)
    second = app.send({"do": "startInvoke", "command": "paste_dictation", "args": {"jobId": SECOND}})
    results = [app.report("invoked", lambda v, token=token: v["token"] == token)["result"]
               for token in (first, second)]
    check(results == [PASTED_OK, {"ok": True, "value": {"characters": len(SECOND_TEXT)}}],
          f"the two pastes answered {results}")
    wait_for("both transcripts in order", lambda: target.text() == before_two + PASTED + SECOND_TEXT, LIMIT)
    wait_for("the earlier copy back after both", lambda: HINT not in targets(desktop), LIMIT)
    left = clipboard_text(desktop)
    check(left == "copied before two pastes", f"after two pastes the clipboard holds {left!r}")

    requests = [r for r in service.requests(host=app_host()) if r["path"].startswith(PREFIX)]
    check(all(r["status"] == 200 for r in requests), "a transcript request failed")
    check(app.program.running, "the program ended")

sys.exit(checks.finish("the clipboard came back whole after every paste"))
