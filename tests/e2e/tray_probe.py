"""A tray icon made with libayatana-appindicator3, for the harness's own test:
a menu with "Say _hello" (prints "hello") and "Quit probe"."""

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("AyatanaAppIndicator3", "0.1")
from gi.repository import AyatanaAppIndicator3 as AppIndicator  # noqa: E402
from gi.repository import Gtk  # noqa: E402

indicator = AppIndicator.Indicator.new("e2e-tray-probe", "audio-input-microphone",
                                       AppIndicator.IndicatorCategory.APPLICATION_STATUS)
indicator.set_status(AppIndicator.IndicatorStatus.ACTIVE)
indicator.set_title("Tray probe")
indicator.set_label("probe label", "")
menu = Gtk.Menu()
hello = Gtk.MenuItem.new_with_mnemonic("Say _hello")
hello.connect("activate", lambda _item: print("hello", flush=True))
quit_item = Gtk.MenuItem(label="Quit probe")
quit_item.connect("activate", lambda _item: Gtk.main_quit())
menu.append(hello)
menu.append(quit_item)
menu.show_all()
indicator.set_menu(menu)
Gtk.main()
