"""Combinations other X clients hold: another probe, the window manager, and a
client that holds only the Caps Lock variant of a combination. Registration
fails with a clear error, the program goes on working, a refused registration
leaves no grab of its own behind, and the holder keeps the keys."""

import re
import sys

from e2e import Desktop
from shortcut_support import CAPS_LOCK, CONTROL_L, SECOND_FENCE, SHIFT_L, Checks, Probe, key_events, tap, x11_keys

checks = Checks()
check = checks.check

KEY_G = 42
KEY_H = 43
KEY_J = 44
CONTROL_MASK, SHIFT_MASK, LOCK_MASK = 0x04, 0x01, 0x02


def taken(text: str) -> str:
    return rf"^the shortcut {re.escape(text)} is already taken by another application$"


def held_by_another_probe(first, second, desktop):
    check(first.register("CommandOrControl+Shift+KeyG") is None, "the first probe could not register")
    error = second.register("Control+Shift+KeyG")
    check(error is not None and re.search(taken("Control+Shift+KeyG"), error),
          f"the second probe's registration answered {error!r}")
    # Refused, the second probe goes on working.
    check(second.register("Control+Shift+KeyH") is None, "after a refusal the second probe could not register")
    tap(desktop, CONTROL_L, SHIFT_L, KEY_G)
    tap(desktop, CONTROL_L, SHIFT_L, KEY_H)
    check(key_events(first.settle()) == ["pressed Control+Shift+KeyG", "released Control+Shift+KeyG"],
          "the holder did not keep its keys")
    check(key_events(second.settle()) == ["pressed Control+Shift+KeyH", "released Control+Shift+KeyH"],
          "the second probe's other shortcut did not fire")
    # Once the holder lets go, the keys are free.
    check(first.unregister("CommandOrControl+Shift+KeyG") is None, "the first probe could not release")
    check(second.register("Control+Shift+KeyG") is None, "the released keys could not be registered")


def held_by_the_window_manager(probe):
    # openbox's own default key bindings.
    for text, name in [("Control+Alt+ArrowLeft", "Control+Alt+ArrowLeft"), ("Super+KeyD", "Super+KeyD"),
                       ("Meta+KeyE", "Super+KeyE")]:
        error = probe.register(text)
        check(error is not None and re.search(taken(name), error), f"registering {text} answered {error!r}")


def one_variant_held(first, second, desktop):
    # Another client holds only Control+Shift+J with Caps Lock on.
    holder = desktop.start_program(x11_keys(), ["grab", str(KEY_J), str(CONTROL_MASK | SHIFT_MASK | LOCK_MASK)],
                                   name="x11_keys-grab")
    holder.wait_for_stdout(r"^grabbed$", timeout=30)
    error = first.register("Control+Shift+KeyJ")
    check(error is not None and re.search(taken("Control+Shift+KeyJ"), error),
          f"with one variant held elsewhere, registering answered {error!r}")
    tap(desktop, CONTROL_L, SHIFT_L, KEY_J)
    check(key_events(first.settle()) == [], "a refused registration still fired")
    # Once the holder has gone, another client gets every variant: the first
    # probe gave back the three it had grabbed before the refusal.
    holder.stop()
    check(second.register("Control+Shift+KeyJ") is None,
          "a refused registration left some of its grabs behind")
    for keys in [(CONTROL_L, SHIFT_L, KEY_J), (CAPS_LOCK,), (CONTROL_L, SHIFT_L, KEY_J), (CAPS_LOCK,)]:
        tap(desktop, *keys)
    check(key_events(second.settle()) == ["pressed Control+Shift+KeyJ", "released Control+Shift+KeyJ"] * 2,
          "the combination did not fire with and without Caps Lock")


def main() -> int:
    with Desktop(speech=None, tray_watcher=False, start_timeout=60) as desktop:
        first = Probe(desktop, name="first")
        second = Probe(desktop, name="second", fence=SECOND_FENCE)
        held_by_another_probe(first, second, desktop)
        held_by_the_window_manager(first)
        one_variant_held(first, second, desktop)
        for probe in (first, second):
            status = probe.program.stop()
            check(status == 0, f"{probe.program.name} ended with status {status}")
    return checks.finish("global shortcuts: conflicts OK")


if __name__ == "__main__":
    sys.exit(main())
