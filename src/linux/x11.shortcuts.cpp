/*
 * Registers system-wide key shortcuts on an X11 display by grabbing keys on the root window, and
 * reports their presses and releases to one handler. A shortcut's W3C key is mapped through
 * physical_keys to a kernel code, then to an X key code, and its modifiers to bits read from the
 * current keyboard map. table_ holds the grabs by text. The root-window filter matches key events
 * against that table, records pressed keys in down_, and calls the handler with mutex_ held.
 * dispatching_ and pending_handler_ let nested events and handler changes from inside the handler
 * proceed without locking twice.
 */
#include "linux/x11.shortcuts.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "linux/glib.callback_guard.hpp"
#include "linux/gobject.ptr.hpp"
#include "shell/shortcut_text.hpp"
#include "support/handle.hpp"
#include "support/text.hpp"

// clang-format off
// Last: Xlib's macros (None, Status, Bool, True, Success, ...) clash with C++ names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// clang-format on

namespace velmora::linux_shell {
namespace {

// One row of the table: a W3C key code name and its kernel input event code.
struct PhysicalKey {
    std::string_view code;
    unsigned evdev;
};

// From the USB HID usage of each W3C code to the kernel's code for it. Fn,
// FnLock and the numpad keys missing here have no code an X server can deliver.
constexpr auto physical_keys = std::to_array<PhysicalKey>({
    {"Backquote", KEY_GRAVE},
    {"Backslash", KEY_BACKSLASH},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Comma", KEY_COMMA},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"Equal", KEY_EQUAL},
    {"IntlBackslash", KEY_102ND},
    {"IntlRo", KEY_RO},
    {"IntlYen", KEY_YEN},
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Minus", KEY_MINUS},
    {"Period", KEY_DOT},
    {"Quote", KEY_APOSTROPHE},
    {"Semicolon", KEY_SEMICOLON},
    {"Slash", KEY_SLASH},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"Backspace", KEY_BACKSPACE},
    {"CapsLock", KEY_CAPSLOCK},
    {"ContextMenu", KEY_COMPOSE},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"Enter", KEY_ENTER},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"Space", KEY_SPACE},
    {"Tab", KEY_TAB},
    {"Convert", KEY_HENKAN},
    {"KanaMode", KEY_KATAKANAHIRAGANA},
    {"Lang1", KEY_HANGEUL},
    {"Lang2", KEY_HANJA},
    {"Lang3", KEY_KATAKANA},
    {"Lang4", KEY_HIRAGANA},
    {"Lang5", KEY_ZENKAKUHANKAKU},
    {"NonConvert", KEY_MUHENKAN},
    {"Delete", KEY_DELETE},
    {"End", KEY_END},
    {"Help", KEY_HELP},
    {"Home", KEY_HOME},
    {"Insert", KEY_INSERT},
    {"PageDown", KEY_PAGEDOWN},
    {"PageUp", KEY_PAGEUP},
    {"ArrowDown", KEY_DOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowUp", KEY_UP},
    {"NumLock", KEY_NUMLOCK},
    {"Numpad0", KEY_KP0},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadComma", KEY_KPCOMMA},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER},
    {"NumpadEqual", KEY_KPEQUAL},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadParenLeft", KEY_KPLEFTPAREN},
    {"NumpadParenRight", KEY_KPRIGHTPAREN},
    {"NumpadSubtract", KEY_KPMINUS},
    {"Escape", KEY_ESC},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F20", KEY_F20},
    {"F21", KEY_F21},
    {"F22", KEY_F22},
    {"F23", KEY_F23},
    {"F24", KEY_F24},
    {"PrintScreen", KEY_SYSRQ},
    {"ScrollLock", KEY_SCROLLLOCK},
    {"Pause", KEY_PAUSE},
    {"BrowserBack", KEY_BACK},
    {"BrowserFavorites", KEY_BOOKMARKS},
    {"BrowserForward", KEY_FORWARD},
    {"BrowserHome", KEY_HOMEPAGE},
    {"BrowserRefresh", KEY_REFRESH},
    {"BrowserSearch", KEY_SEARCH},
    {"BrowserStop", KEY_STOP},
    {"Eject", KEY_EJECTCD},
    {"LaunchApp1", KEY_FILE},
    {"LaunchApp2", KEY_CALC},
    {"LaunchMail", KEY_MAIL},
    {"MediaPlayPause", KEY_PLAYPAUSE},
    {"MediaSelect", KEY_CONFIG},
    {"MediaStop", KEY_STOPCD},
    {"MediaTrackNext", KEY_NEXTSONG},
    {"MediaTrackPrevious", KEY_PREVIOUSSONG},
    {"Power", KEY_POWER},
    {"Sleep", KEY_SLEEP},
    {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeMute", KEY_MUTE},
    {"AudioVolumeUp", KEY_VOLUMEUP},
    {"WakeUp", KEY_WAKEUP},
    {"Again", KEY_AGAIN},
    {"Copy", KEY_COPY},
    {"Cut", KEY_CUT},
    {"Find", KEY_FIND},
    {"Open", KEY_OPEN},
    {"Paste", KEY_PASTE},
    {"Props", KEY_PROPS},
    {"Select", KEY_FRONT},
    {"Undo", KEY_UNDO},
});

// X key codes are the kernel's plus this.
constexpr unsigned x_keycode_offset = 8;
// Covers the eight core modifier bits (Shift, Lock, Control and Mod1 to Mod5). Pointer-button and
// keyboard-group bits above them in an event's state are cut off before matching.
constexpr unsigned core_modifier_bits = 0xff;

using KeySymList = Handle<KeySym, XFree>;
using ModifierMap = Handle<XModifierKeymap, XFreeModifiermap>;

// The modifier bits of the current keyboard map; 0 for a modifier it lacks.
struct ModifierMasks {
    // Each field is a single bit from Mod1 to Mod5, taken from the first matching key found.
    unsigned alt = 0;
    unsigned super = 0;
    unsigned num_lock = 0;
};

// One registered shortcut as grabbed on the root window.
struct Grab {
    shell::Shortcut shortcut;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    // The lock bits that may come on top of `modifiers`.
    unsigned ignored = 0;
    // The exact modifier sets passed to XGrabKey, kept so that ungrab() releases the same ones.
    std::vector<unsigned> variants;
};

class X11Shortcuts final : public shell::Shortcuts {
  public:
    // owner_ records the constructing thread, which is the only thread allowed to register or
    // release shortcuts.
    X11Shortcuts(GdkDisplay* display, GdkWindow* root)
        : display_(GObjectPtr<GdkDisplay>::share(display)),
          root_(GObjectPtr<GdkWindow>::share(root)),
          xdisplay_(gdk_x11_display_get_xdisplay(display)),
          xroot_(gdk_x11_window_get_xid(root)),
          owner_(std::this_thread::get_id()) {
        // GDK asks for this too: a held key repeats its press, never its release.
        Bool supported = False;
        // Any X error from the auto-repeat request is ignored; without detectable auto-repeat, a
        // held key would also send releases, which down_ handling below relies on not happening.
        gdk_x11_display_error_trap_push(display);
        XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
        gdk_x11_display_error_trap_pop_ignored(display);
        // Key events from root-window grabs arrive on the root window, so the filter is installed
        // there.
        gdk_window_add_filter(root_.get(), on_x_event_cb, this);
    }

    X11Shortcuts(const X11Shortcuts&) = delete;
    X11Shortcuts& operator=(const X11Shortcuts&) = delete;

    // The filter is removed first, so no key event can reach this object while it is being torn
    // down.
    ~X11Shortcuts() override {
        gdk_window_remove_filter(root_.get(), on_x_event_cb, this);
        std::lock_guard lock(mutex_);
        // With the display already closed there is no server to ungrab from, so the grabs are left
        // as they are.
        if (gdk_display_is_closed(display_.get()) != FALSE) {
            return;
        }
        for (const auto& [text, grab] : table_) {
            ungrab(grab);
        }
    }

    tl::expected<shell::Shortcut, std::string> parse(std::string_view text) const override {
        return shell::parse_shortcut(text);
    }

    // Checks in order: calling thread, parse, same text already registered, same keys under
    // another text. Only then does it grab, so a refused registration leaves no grab behind.
    shell::Result register_shortcut(std::string_view text) override {
        if (auto allowed = check_caller("registered"); !allowed) {
            return allowed;
        }
        auto shortcut = shell::parse_shortcut(text);
        if (!shortcut) {
            return tl::unexpected(shortcut.error());
        }
        std::lock_guard lock(mutex_);
        // table_ uses std::less<>, so the string_view is looked up without building a std::string.
        if (table_.contains(text)) {
            return tl::unexpected("the shortcut " + debug_form(text) + " is already registered");
        }
        // Two different texts that parse to equal Shortcuts would grab the same keys twice, so the
        // second is refused.
        for (const auto& [other, grab] : table_) {
            if (grab.shortcut == *shortcut) {
                return tl::unexpected("the shortcut " + debug_form(text) +
                                      " names the same keys as " + debug_form(other) +
                                      ", which is already registered");
            }
        }
        auto grab = grab_keys(*std::move(shortcut));
        if (!grab) {
            return tl::unexpected(grab.error());
        }
        // Only a fully grabbed shortcut enters the table; grab_keys has already released its
        // partial grabs on failure.
        table_.emplace(std::string(text), *std::move(grab));
        return {};
    }

    shell::Result unregister_shortcut(std::string_view text) override {
        if (auto allowed = check_caller("released"); !allowed) {
            return allowed;
        }
        std::lock_guard lock(mutex_);
        auto found = table_.find(text);
        if (found == table_.end()) {
            return tl::unexpected("the shortcut " + debug_form(text) + " is not registered");
        }
        // The keys are released before the entry is erased, because ungrab needs the recorded
        // variants.
        ungrab(found->second);
        table_.erase(found);
        return {};
    }

    // Unlike register and unregister, this may be called from any thread.
    void set_handler(
        std::function<void(const shell::Shortcut&, shell::KeyState)> handler) override {
        // Called from inside the handler, the mutex is already held further up this thread's
        // stack, and std::mutex cannot be locked again. The new handler waits in pending_handler_
        // until the outermost dispatch ends.
        if (dispatching_.load() == std::this_thread::get_id()) {
            pending_handler_ = std::move(handler);
            return;
        }
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

  private:
    // Returns an empty success when the call is allowed, or an error whose text is built from
    // `done`.
    shell::Result check_caller(std::string_view done) const {
        auto caller = std::this_thread::get_id();
        if (caller != owner_) {
            return tl::unexpected("shortcuts are " + std::string(done) +
                                  " on the main thread only");
        }
        // The handler runs with the table locked: waiting for the lock would never end.
        if (dispatching_.load() == caller) {
            return tl::unexpected("a shortcut cannot be " + std::string(done) +
                                  " from inside the shortcut handler");
        }
        return {};
    }

    tl::expected<Grab, std::string> grab_keys(shell::Shortcut shortcut) {
        auto keycode = x_keycode(shortcut.key);
        if (!keycode) {
            return tl::unexpected(keycode.error());
        }
        auto masks = modifier_masks();
        if (!masks) {
            return tl::unexpected(masks.error());
        }
        Grab grab;
        grab.keycode = *keycode;
        // Caps Lock and Num Lock may be on or off when the keys are pressed; when the map has no
        // Num Lock, only LockMask is ignored.
        grab.ignored = LockMask | masks->num_lock;
        const auto& wanted = shortcut.modifiers;
        // Each wanted modifier contributes its bit. Alt and Super use the bits found in the
        // current map, while Control and Shift use fixed bits.
        for (auto [on, mask, name] : {std::tuple{wanted.control, unsigned{ControlMask}, "Control"},
                                      std::tuple{wanted.shift, unsigned{ShiftMask}, "Shift"},
                                      std::tuple{wanted.alt, masks->alt, "Alt"},
                                      std::tuple{wanted.command, masks->super, "Super"}}) {
            if (!on) {
                continue;
            }
            // A modifier that no key in the map produces cannot be grabbed, so the whole shortcut
            // is refused.
            if (mask == 0) {
                return tl::unexpected("the keyboard map has no " + std::string(name) + " modifier");
            }
            grab.modifiers |= mask;
        }
        grab.shortcut = std::move(shortcut);
        // Grabs every lock combination. For Control+A with Num Lock on Mod2, the grabbed sets are
        // 0x4, 0x6, 0x14 and 0x16. With no Num Lock, the last two repeat the first two and are
        // skipped.
        for (unsigned locks :
             {0U, unsigned{LockMask}, masks->num_lock, unsigned{LockMask} | masks->num_lock}) {
            unsigned variant = grab.modifiers | locks;
            if (std::find(grab.variants.begin(), grab.variants.end(), variant) !=
                grab.variants.end()) {
                continue;
            }
            gdk_x11_display_error_trap_push(display_.get());
            XGrabKey(xdisplay_, static_cast<int>(grab.keycode), variant, xroot_, False,
                     GrabModeAsync, GrabModeAsync);
            // Errors come back later: the pop waits for the server's answer.
            int error = gdk_x11_display_error_trap_pop(display_.get());
            // The failing variant was never pushed, so ungrab releases only the variants grabbed
            // before it.
            if (error != 0) {
                ungrab(grab);
                auto name = shell::shortcut_text(grab.shortcut);
                // BadAccess means another client already holds a grab on this key and modifier
                // set.
                if (error == BadAccess) {
                    return tl::unexpected("the shortcut " + name +
                                          " is already taken by another application");
                }
                return tl::unexpected("the X server refused the shortcut " + name + " (X error " +
                                      std::to_string(error) + ")");
            }
            grab.variants.push_back(variant);
        }
        return grab;
    }

    // Errors are trapped and ignored, for example for variants the server has already dropped.
    void ungrab(const Grab& grab) const {
        gdk_x11_display_error_trap_push(display_.get());
        for (unsigned variant : grab.variants) {
            XUngrabKey(xdisplay_, static_cast<int>(grab.keycode), variant, xroot_);
        }
        gdk_x11_display_error_trap_pop_ignored(display_.get());
    }

    // The key code of the physical key, if this X server and its keyboard map have it.
    tl::expected<unsigned, std::string> x_keycode(const std::string& key) const {
        // Maps the W3C name to a kernel code. KeyA gives KEY_A (30), and 30 + 8 gives X key code
        // 38.
        auto code = evdev_code(key);
        if (!code) {
            return tl::unexpected("the key " + key + " has no X key code");
        }
        unsigned keycode = *code + x_keycode_offset;
        int min_keycode = 0;
        int max_keycode = 0;
        // The server may support fewer key codes than the kernel defines, so the code is checked
        // against its range.
        XDisplayKeycodes(xdisplay_, &min_keycode, &max_keycode);
        if (keycode < static_cast<unsigned>(min_keycode) ||
            keycode > static_cast<unsigned>(max_keycode)) {
            return tl::unexpected("the key " + key + " is beyond the X server's key codes");
        }
        int per_keycode = 0;
        gdk_x11_display_error_trap_push(display_.get());
        KeySymList symbols(
            XGetKeyboardMapping(xdisplay_, static_cast<KeyCode>(keycode), 1, &per_keycode));
        int error = gdk_x11_display_error_trap_pop(display_.get());
        bool mapped = false;
        // The key counts as mapped when any of its keysyms is set; on an error or an empty reply,
        // it counts as unmapped.
        for (int i = 0; error == 0 && symbols && i < per_keycode; ++i) {
            mapped = mapped || symbols.get()[i] != NoSymbol;
        }
        if (!mapped) {
            return tl::unexpected("the key " + key + " is not on the current keyboard map");
        }
        return keycode;
    }

    // Read at each grab: the keyboard map may have changed since the last one.
    tl::expected<ModifierMasks, std::string> modifier_masks() const {
        // Fetches the modifier map and the whole keyboard mapping under one error trap, so either
        // failure is reported as one error.
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(xdisplay_, &min_keycode, &max_keycode);
        int per_keycode = 0;
        gdk_x11_display_error_trap_push(display_.get());
        ModifierMap map(XGetModifierMapping(xdisplay_));
        KeySymList symbols(XGetKeyboardMapping(xdisplay_, static_cast<KeyCode>(min_keycode),
                                               max_keycode - min_keycode + 1, &per_keycode));
        int error = gdk_x11_display_error_trap_pop(display_.get());
        if (error != 0 || !map || !symbols) {
            return tl::unexpected(std::string("the X server did not give its keyboard map"));
        }
        ModifierMasks masks;
        // Control, Shift and Caps Lock have fixed bits; the others live in Mod1 to Mod5.
        for (int index = Mod1MapIndex; index <= Mod5MapIndex; ++index) {
            // Each modifier row has max_keypermod slots; an empty slot holds 0, which is below
            // min_keycode, so the range check skips it.
            for (int slot = 0; slot < map->max_keypermod; ++slot) {
                int keycode = map->modifiermap[index * map->max_keypermod + slot];
                if (keycode < min_keycode || keycode > max_keycode) {
                    continue;
                }
                // The keyboard mapping is one flat array with per_keycode keysyms per key code,
                // starting at min_keycode.
                const KeySym* first =
                    symbols.get() +
                    static_cast<std::ptrdiff_t>(keycode - min_keycode) * per_keycode;
                for (const KeySym* symbol = first; symbol != first + per_keycode; ++symbol) {
                    // Row indices match bit positions: Mod1MapIndex is 3, giving 0x8, which is
                    // Mod1Mask.
                    unsigned mask = 1U << static_cast<unsigned>(index);
                    // The first key found sets each field; later keys with the same keysym do not
                    // move it.
                    if ((*symbol == XK_Alt_L || *symbol == XK_Alt_R) && masks.alt == 0) {
                        masks.alt = mask;
                    } else if ((*symbol == XK_Super_L || *symbol == XK_Super_R) &&
                               masks.super == 0) {
                        masks.super = mask;
                    } else if (*symbol == XK_Num_Lock && masks.num_lock == 0) {
                        masks.num_lock = mask;
                    }
                }
            }
        }
        return masks;
    }

    static GdkFilterReturn on_x_event_cb(GdkXEvent* xevent, GdkEvent*, gpointer data) noexcept {
        return guard_callback_or("shortcut key event", GDK_FILTER_CONTINUE, [&] {
            return static_cast<X11Shortcuts*>(data)->on_x_event(*static_cast<XEvent*>(xevent));
        });
    }

    // Non-key events pass on to GDK untouched.
    GdkFilterReturn on_x_event(const XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) {
            return GDK_FILTER_CONTINUE;
        }
        const XKeyEvent& key = event.xkey;
        // A handler that runs a nested main loop brings later key events here while
        // it still holds the lock; nothing can change the table meanwhile.
        std::unique_lock lock(mutex_, std::defer_lock);
        // The lock is taken only when no handler call is under way on this thread, because an
        // outer dispatch already holds it.
        if (dispatching_.load() != std::this_thread::get_id()) {
            lock.lock();
        }
        // Releases are matched against down_ only, so a release of a key whose press was not
        // reported passes on to GDK.
        if (event.type == KeyRelease) {
            // By key code alone: the modifiers may have gone up first.
            auto down = down_.find(key.keycode);
            if (down == down_.end()) {
                return GDK_FILTER_CONTINUE;
            }
            // The entry is taken out before the handler runs, so a nested event already sees the
            // key as up.
            auto shortcut = std::move(down->second);
            down_.erase(down);
            dispatch(shortcut, shell::KeyState::released);
            return GDK_FILTER_REMOVE;
        }
        // A second press without a release is auto-repeat, which is swallowed without reporting.
        if (down_.contains(key.keycode)) {
            // The key repeats while held.
            return GDK_FILTER_REMOVE;
        }
        // Presses are matched by key code and exact modifiers, with Caps Lock and Num Lock masked
        // off. For Control+A with Caps Lock on, state 0x6 masked with ~(0x2|0x10) gives 0x4, which
        // matches.
        for (const auto& [text, grab] : table_) {
            if (grab.keycode == key.keycode &&
                (key.state & core_modifier_bits & ~grab.ignored) == grab.modifiers) {
                // Remembers the shortcut by key code, so the release is reported for it even if
                // the modifiers went up first.
                down_.emplace(key.keycode, grab.shortcut);
                dispatch(grab.shortcut, shell::KeyState::pressed);
                // Matched events are removed, so GDK never delivers them as ordinary key events.
                return GDK_FILTER_REMOVE;
            }
        }
        return GDK_FILTER_CONTINUE;
    }

    // With `mutex_` held, by this call or an outer one.
    void dispatch(const shell::Shortcut& shortcut, shell::KeyState state) {
        // Without a handler, the key is still tracked in down_ and its event is still consumed.
        if (!handler_) {
            return;
        }
        struct Dispatching {
            X11Shortcuts& self;
            bool outermost;
            // exchange returns the previous thread id. If it was already this thread, the call is
            // nested and outermost is false.
            explicit Dispatching(X11Shortcuts& shortcuts)
                : self(shortcuts),
                  outermost(self.dispatching_.exchange(std::this_thread::get_id()) !=
                            std::this_thread::get_id()) {}
            Dispatching(const Dispatching&) = delete;
            Dispatching& operator=(const Dispatching&) = delete;
            ~Dispatching() {
                // Only once no call of the handler runs can it be replaced.
                if (!outermost) {
                    return;
                }
                // Resets to the default id, so the next key event locks the mutex again.
                self.dispatching_.store(std::thread::id());
                if (self.pending_handler_) {
                    // The handler is swapped only here, after its last running call has returned,
                    // so a handler cannot be destroyed while it is executing.
                    self.handler_.swap(*self.pending_handler_);
                    self.pending_handler_.reset();
                }
            }
        } dispatching(*this);
        // The Dispatching guard's destructor runs even if the handler throws, so dispatching_ is
        // always reset.
        handler_(shortcut, state);
    }

    GObjectPtr<GdkDisplay> display_;
    GObjectPtr<GdkWindow> root_;
    Display* xdisplay_;
    ::Window xroot_;
    // The thread that built the object; check_caller compares against it.
    std::thread::id owner_;
    // Guards table_, down_ and handler_. pending_handler_ is touched only by the dispatching
    // thread, while it already holds this mutex.
    std::mutex mutex_;
    // Keyed by the registered text, with transparent comparison for string_view lookups.
    std::map<std::string, Grab, std::less<>> table_;
    // The key codes of reported presses whose release is still to come.
    std::map<unsigned, shell::Shortcut> down_;
    // Runs with mutex_ held, from on_x_event.
    std::function<void(const shell::Shortcut&, shell::KeyState)> handler_;
    std::optional<std::function<void(const shell::Shortcut&, shell::KeyState)>> pending_handler_;
    // Holds the id of the thread currently inside the handler, or the default id when no call is
    // under way.
    std::atomic<std::thread::id> dispatching_;
};

}  // namespace

// A linear search over the table; returns nullopt for any name it does not list.
std::optional<unsigned> evdev_code(std::string_view w3c_code) {
    for (const auto& key : physical_keys) {
        if (key.code == w3c_code) {
            return key.evdev;
        }
    }
    return std::nullopt;
}

tl::expected<std::shared_ptr<shell::Shortcuts>, std::string> make_x11_shortcuts(
    GdkDisplay* display) {
    // Key grabs need an X server, so any other display kind is refused.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return tl::unexpected(std::string("global shortcuts need an X11 display"));
    }
    // Grabs are made on the root window of the display's default screen only.
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    return std::make_shared<X11Shortcuts>(display, root);
}

}  // namespace velmora::linux_shell
