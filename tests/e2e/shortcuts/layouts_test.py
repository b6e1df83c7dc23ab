"""Shortcuts name physical keys: every key the service maps is checked against
the X server's own names for key positions (XKB key names such as <AC03>, the
third key of the home row), whatever the layout types with it; with the layout
switched to Dvorak the key at the QWERTY D position still fires KeyD; a key the
keyboard map leaves empty is refused until a layout puts something on it."""

import sys

from e2e import Desktop
from shortcut_support import (ALT_L, CONTROL_L, SHIFT_L, Checks, Probe, key_events, keyboard_map, send, tap,
                              tap_events)

checks = Checks()
check = checks.check

ROWS = {"AE": "1234567890", "AD": "QWERTYUIOP", "AC": "ASDFGHJKL", "AB": "ZXCVBNM"}

# W3C code value -> the XKB name of the same key position. Keys whose XKB name is
# only their number (media keys and the like) would check nothing here; the
# lock keys are left out as their taps change the state of every key after them.
POSITIONS = {
    **{("Digit" if row == "AE" else "Key") + char: f"{row}{index:02d}"
       for row, chars in ROWS.items() for index, char in enumerate(chars, 1)},
    "Backquote": "TLDE", "Minus": "AE11", "Equal": "AE12", "BracketLeft": "AD11", "BracketRight": "AD12",
    "Backslash": "BKSL", "Semicolon": "AC10", "Quote": "AC11", "Comma": "AB08", "Period": "AB09",
    "Slash": "AB10", "IntlBackslash": "LSGT", "IntlRo": "AB11", "IntlYen": "AE13",
    "Escape": "ESC", "Backspace": "BKSP", "Tab": "TAB", "Enter": "RTRN", "Space": "SPCE",
    "ShiftLeft": "LFSH", "ShiftRight": "RTSH", "ControlLeft": "LCTL", "ControlRight": "RCTL",
    "AltLeft": "LALT", "AltRight": "RALT", "MetaLeft": "LWIN", "MetaRight": "RWIN", "ContextMenu": "COMP",
    "Convert": "HENK", "NonConvert": "MUHE", "KanaMode": "HKTG", "Lang1": "HNGL", "Lang2": "HJCV",
    "Lang3": "KATA", "Lang4": "HIRA",
    "PrintScreen": "PRSC", "ScrollLock": "SCLK", "Pause": "PAUS",
    "Insert": "INS", "Home": "HOME", "PageUp": "PGUP", "Delete": "DELE", "End": "END", "PageDown": "PGDN",
    "ArrowUp": "UP", "ArrowLeft": "LEFT", "ArrowDown": "DOWN", "ArrowRight": "RGHT",
    **{f"Numpad{digit}": f"KP{digit}" for digit in range(10)},
    "NumpadDivide": "KPDV", "NumpadMultiply": "KPMU", "NumpadSubtract": "KPSU", "NumpadAdd": "KPAD",
    "NumpadEnter": "KPEN", "NumpadDecimal": "KPDL", "NumpadEqual": "KPEQ",
    **{f"F{number}": f"FK{number:02d}" for number in range(1, 25)},
    "AudioVolumeMute": "MUTE", "AudioVolumeDown": "VOL-", "AudioVolumeUp": "VOL+", "Power": "POWR",
    "BrowserStop": "STOP", "Again": "AGAI", "Props": "PROP", "Undo": "UNDO", "Select": "FRNT", "Copy": "COPY",
    "Open": "OPEN", "Paste": "PAST", "Find": "FIND", "Cut": "CUT", "Help": "HELP",
}

# A modifier key as the shortcut's key goes with Alt, and so does F12 (the
# probe's fence is Control+Shift+F12); the others go with Control and Shift.
WITH_ALT = {"ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "F12"}


def shortcut_for(code: str) -> tuple[str, tuple[int, ...]]:
    if code in WITH_ALT:
        return f"Alt+{code}", (ALT_L,)
    return f"Control+Shift+{code}", (CONTROL_L, SHIFT_L)


def every_position(probe, desktop):
    keymap = keyboard_map(desktop)
    expected, taps = [], []
    for code, name in POSITIONS.items():
        if name not in keymap["keycodes"]:
            check(False, f"the X server has no key named <{name}> (for {code})")
            continue
        text, modifiers = shortcut_for(code)
        error = probe.register(text)
        if not keymap["symbols"].get(name):
            check(error == f"the key {code} is not on the current keyboard map",
                  f"{text}: <{name}> has no symbols here, yet registering answered {error!r}")
            continue
        if not check(error is None, f"{text} was refused: {error}"):
            continue
        taps.append((*modifiers, keymap["keycodes"][name]))
        expected += [f"pressed {text}", f"released {text}"]
    send(desktop, *(event for keys in taps for event in tap_events(*keys)))
    events = key_events(probe.settle())
    missing = [line for line in expected if line not in events]
    check(events == expected, f"{len(taps)} keys tapped at their XKB positions; missing {missing}, "
                              f"unexpected {[line for line in events if line not in expected]}")
    print(f"{len(taps)} keys fired at their positions", flush=True)
    for code in POSITIONS:
        probe.unregister(shortcut_for(code)[0])


def set_layout(desktop, *args: str) -> dict:
    desktop.run(["setxkbmap", *args])
    return keyboard_map(desktop)


def dvorak(probe, desktop):
    for text in ("Control+KeyD", "Control+KeyH"):
        check(probe.register(text) is None, f"{text} was refused")
    keymap = set_layout(desktop, "-layout", "us", "-variant", "dvorak")
    qwerty_d, qwerty_e = keymap["keycodes"]["AC03"], keymap["keycodes"]["AD03"]
    check(keymap["symbols"]["AC03"][:1] == ["e"], f"Dvorak is not on: <AC03> types {keymap['symbols']['AC03']}")
    typing_d = [name for name, symbols in keymap["symbols"].items() if symbols[:1] == ["d"]]
    check(typing_d == ["AC06"], f"on Dvorak, d is typed by {typing_d}")

    tap(desktop, CONTROL_L, qwerty_d)
    check(key_events(probe.settle()) == ["pressed Control+KeyD", "released Control+KeyD"],
          "on Dvorak, the key at the QWERTY D position did not fire Control+KeyD")
    # xdotool finds the key that types "d" in the current layout.
    desktop.xdotool("key", "ctrl+d")
    check(key_events(probe.settle()) == ["pressed Control+KeyH", "released Control+KeyH"],
          "on Dvorak, the key that types d did not fire the shortcut of its position (KeyH)")

    check(probe.register("Control+KeyE") is None, "Control+KeyE was refused on Dvorak")
    tap(desktop, CONTROL_L, qwerty_e)
    check(key_events(probe.settle()) == ["pressed Control+KeyE", "released Control+KeyE"],
          "registered on Dvorak, Control+KeyE did not fire at the QWERTY E position")


def keyboard_map_changes(probe, desktop):
    check(probe.register("Control+IntlRo") is not None, "IntlRo was registered on a layout without it")
    keymap = set_layout(desktop, "-layout", "jp")
    check(bool(keymap["symbols"].get("AB11")), "the Japanese layout puts nothing on <AB11>")
    error = probe.register("Control+IntlRo")
    check(error is None, f"with a layout that has it, IntlRo was refused: {error}")
    tap(desktop, CONTROL_L, keymap["keycodes"]["AB11"])
    check(key_events(probe.settle()) == ["pressed Control+IntlRo", "released Control+IntlRo"],
          "Control+IntlRo did not fire")


def main() -> int:
    with Desktop(speech=None, tray_watcher=False, start_timeout=60) as desktop:
        probe = Probe(desktop)
        set_layout(desktop, "-layout", "us")
        every_position(probe, desktop)
        dvorak(probe, desktop)
        keyboard_map_changes(probe, desktop)
        status = probe.program.stop()
        check(status == 0, f"the probe ended with status {status}")
    return checks.finish("global shortcuts: physical keys OK")


if __name__ == "__main__":
    sys.exit(main())
