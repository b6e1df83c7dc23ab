"""The global-shortcut service on a real X server, keys sent with XTest: one
press and one release per physical press however long the key is held and in
whatever order the keys go up, Caps Lock and Num Lock ignored, only the exact
modifiers, refused registrations, release, and the handler's limits, a main loop run inside it included."""

import re
import sys
import time

from e2e import Desktop
from shortcut_support import (ALT_L, CAPS_LOCK, CONTROL_L, FENCE, NUM_LOCK, SHIFT_L, SUPER_L, Checks, Probe,
                              key_events, press, release, tap)

checks = Checks()
check = checks.check

SHORTCUT = "CommandOrControl+Shift+KeyD"
NAME = "Control+Shift+KeyD"
KEY_D = 40
KEY_R = 27
LOCK_MASK = 0x02
NUM_LOCK_MASK = 0x10  # Mod2, where the default keyboard map puts Num_Lock
# Xvfb repeats a held key about 25 times a second.
HOLD_SECONDS = 2.0
ONE_PRESS = [f"pressed {NAME}", f"released {NAME}"]


def one_press_and_release(probe, desktop):
    """Plain taps, modifiers let go before the key, and a held key."""
    for _ in range(3):
        tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
    check(key_events(probe.settle()) == ONE_PRESS * 3, "three taps did not give three presses and releases")

    press(desktop, CONTROL_L, SHIFT_L, KEY_D)
    release(desktop, CONTROL_L, SHIFT_L)
    release(desktop, KEY_D)
    check(key_events(probe.settle()) == ONE_PRESS,
          "with the modifiers let go first, the release was not reported once")

    probe.raw(KEY_D)
    press(desktop, CONTROL_L, SHIFT_L, KEY_D)
    time.sleep(HOLD_SECONDS)  # the length of the hold, not a wait for anything
    release(desktop, KEY_D, SHIFT_L, CONTROL_L)
    events = key_events(probe.settle())
    raw = probe.raw(KEY_D)
    check(raw["presses"] >= 10 and raw["releases"] == 1,
          f"a key held {HOLD_SECONDS} s did not repeat at the program's X connection: {raw}")
    check(events == ONE_PRESS, f"a held key gave {events}, not one press and one release")


def locks_do_not_matter(probe, desktop):
    for name, locks, mask in [("Caps Lock", [CAPS_LOCK], LOCK_MASK), ("Num Lock", [NUM_LOCK], NUM_LOCK_MASK),
                              ("both locks", [CAPS_LOCK, NUM_LOCK], LOCK_MASK | NUM_LOCK_MASK)]:
        for lock in locks:
            tap(desktop, lock)
        probe.raw(KEY_D)
        tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
        events = key_events(probe.settle())
        state = probe.raw(KEY_D)["state"]
        check(state & mask == mask, f"{name}: the lock was not on ({state:#x})")
        check(events == ONE_PRESS, f"with {name} on: {events}")
        for lock in locks:
            tap(desktop, lock)


def only_the_exact_modifiers(probe, desktop):
    for keys in [(KEY_D,), (CONTROL_L, KEY_D), (SHIFT_L, KEY_D), (CONTROL_L, SHIFT_L, ALT_L, KEY_D),
                 (CONTROL_L, SHIFT_L, SUPER_L, KEY_D), (CONTROL_L, SHIFT_L, KEY_R)]:
        tap(desktop, *keys)
    events = key_events(probe.settle())
    check(events == [], f"other combinations fired the shortcut: {events}")


def refusals(probe):
    cases = [
        (SHORTCUT, r"^the shortcut \"CommandOrControl\+Shift\+KeyD\" is already registered$"),
        ("control+shift+keyd", r"^the shortcut \"control\+shift\+keyd\" names the same keys as "
                               r"\"CommandOrControl\+Shift\+KeyD\", which is already registered$"),
        ("Control+Fn", r"^the key Fn has no X key code$"),
        ("Control+NumpadHash", r"^the key NumpadHash has no X key code$"),
        # The default layout puts nothing on this key.
        ("Control+IntlRo", r"^the key IntlRo is not on the current keyboard map$"),
        ("Hyper+KeyD", r"^unknown modifier \"Hyper\"$"),
        ("Control+Foo", r"^unknown key \"Foo\"$"),
        ("", r"^empty shortcut$"),
    ]
    for text, error in cases:
        got = probe.register(text)
        check(got is not None and re.search(error, got), f"registering {text!r} answered {got!r}")
    got = probe.unregister("Control+Alt+KeyQ")
    check(got == 'the shortcut "Control+Alt+KeyQ" is not registered', f"releasing an unknown one: {got!r}")
    # A refused text leaves nothing behind that would fire.
    check(probe.register("Control+Alt+KeyQ") is None, "a free shortcut was refused")
    check(probe.unregister("Control+Alt+KeyQ") is None, "a registered shortcut could not be released")


def inside_the_handler(probe, desktop):
    probe.command("reenter Control+Alt+KeyR", r"^will reenter ")
    tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
    probe.expect(rf"^pressed {re.escape(NAME)}$")
    registered = probe.expect(r"^inside: register Control\+Alt\+KeyR: (.*)$").group(1)
    released = probe.expect(r"^inside: unregister Control\+Alt\+KeyR: (.*)$").group(1)
    check(registered == "a shortcut cannot be registered from inside the shortcut handler",
          f"registering from the handler answered {registered!r}")
    check(released == "a shortcut cannot be released from inside the shortcut handler",
          f"releasing from the handler answered {released!r}")
    probe.expect(rf"^released {re.escape(NAME)}$")
    # Not stuck: the table's lock was given back.
    tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
    check(key_events(probe.settle()) == ONE_PRESS, "after the refusals inside the handler the shortcut stopped")
    check(probe.register("Control+Alt+KeyR") is None and probe.unregister("Control+Alt+KeyR") is None,
          "outside the handler registering and releasing failed")

    # A handler set from inside the handler takes over after the call.
    probe.command("swap", r"^will swap$")
    tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
    events = probe.settle()
    check(events[:2] == [f"pressed {NAME}", "swapped handler"] and
          f"second released {NAME}" in events and f"second pressed {FENCE}" in probe.lines(),
          f"the handler set inside the handler did not take over after it: {events}")


def nested_main_loop(probe, desktop):
    """A handler that runs a main loop of its own still gets the next events."""
    probe.command("nest", r"^will nest$")
    tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
    events = probe.settle()
    check(events[:4] == [f"second pressed {NAME}", "nested loop running", f"second released {NAME}",
                         "nested loop ended"], f"with a nested main loop in the handler: {events}")
    check(probe.register("Control+Alt+KeyR") is None and probe.unregister("Control+Alt+KeyR") is None,
          "after the nested main loop registering and releasing failed")


def release_stops_it(probe, desktop):
    # Let go while held: the press that was reported still gets its release.
    # The second handler of inside_the_handler answers from here on.
    press(desktop, CONTROL_L, SHIFT_L, KEY_D)
    probe.expect(rf"^second pressed {re.escape(NAME)}$")
    check(probe.unregister(SHORTCUT) is None, "the shortcut could not be released")
    release(desktop, KEY_D, SHIFT_L, CONTROL_L)
    check(key_events(probe.settle()) == [f"second released {NAME}"],
          "the release of a press reported before the shortcut went was lost")
    tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
    check(key_events(probe.settle()) == [], "the shortcut fired after its release")
    got = probe.unregister(SHORTCUT)
    check(got == f'the shortcut "{SHORTCUT}" is not registered', f"releasing it twice answered {got!r}")
    # The same keys under another spelling.
    check(probe.register("Ctrl+Shift+KeyD") is None, "the keys could not be registered again")
    tap(desktop, CONTROL_L, SHIFT_L, KEY_D)
    check(key_events(probe.settle()) == ["second " + line for line in ONE_PRESS],
          "registered again, the keys did not fire")


def main() -> int:
    with Desktop(speech=None, tray_watcher=False, start_timeout=60) as desktop:
        probe = Probe(desktop, [SHORTCUT])
        check(f"registered {SHORTCUT}" in probe.lines_at_start and f"registered {FENCE}" in probe.lines_at_start,
              f"the shortcuts were not registered at start: {probe.lines_at_start}")
        one_press_and_release(probe, desktop)
        locks_do_not_matter(probe, desktop)
        only_the_exact_modifiers(probe, desktop)
        refusals(probe)
        inside_the_handler(probe, desktop)
        nested_main_loop(probe, desktop)
        release_stops_it(probe, desktop)
        # Every grab still held goes back as the program ends.
        status = probe.program.stop()
        check(status == 0, f"the probe ended with status {status}")
    return checks.finish("global shortcuts: keys OK")


if __name__ == "__main__":
    sys.exit(main())
