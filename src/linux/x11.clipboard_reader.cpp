/*
 * Fetches one target of the X clipboard from its owner into memory, within a byte limit, by way of
 * a hidden GDK window that receives the owner's answer. read() stores the pending request in
 * current_, clears one property slot and asks the server for a conversion. The window's event
 * filter sends SelectionNotify to on_selection and new-value PropertyNotify to on_piece. A plain
 * answer ends the read at once, while an INCR answer starts incremental mode, in which pieces are
 * appended until an empty piece arrives. finish() is the only place that calls the callback, and
 * it clears current_ first.
 */
#include "linux/x11.clipboard_reader.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <array>
#include <utility>

#include "linux/glib.callback_guard.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

using PropertyData = Handle<unsigned char, XFree>;

// Each read names its own property on the window, so the late pieces of an
// abandoned transfer never mix into a later read.
constexpr std::size_t property_count = 16;

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    PropertyData data;
};

class X11ClipboardReader final : public ClipboardReader {
  public:
    // The window exists only as the requestor that the owner writes properties on: it is
    // input-only, 1×1 and placed off screen.
    X11ClipboardReader() {
        GdkWindowAttr attributes{};
        attributes.x = -100;
        attributes.y = -100;
        attributes.width = 1;
        attributes.height = 1;
        attributes.wclass = GDK_INPUT_ONLY;
        attributes.window_type = GDK_WINDOW_TOPLEVEL;
        attributes.override_redirect = TRUE;
        // Property changes must be selected, or the pieces of an incremental transfer would never
        // reach on_piece.
        attributes.event_mask = GDK_PROPERTY_CHANGE_MASK;
        window_ = gdk_window_new(nullptr, &attributes, GDK_WA_X | GDK_WA_Y | GDK_WA_NOREDIR);
        display_ = gdk_x11_display_get_xdisplay(gdk_window_get_display(window_));
        xid_ = gdk_x11_window_get_xid(window_);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        incr_ = XInternAtom(display_, "INCR", False);
        // One atom per slot, named VELMORA_CLIPBOARD_0 to VELMORA_CLIPBOARD_15, cycled through by
        // read().
        for (std::size_t i = 0; i < property_count; ++i) {
            properties_[i] =
                XInternAtom(display_, ("VELMORA_CLIPBOARD_" + std::to_string(i)).c_str(), False);
        }
        // The filter sees this window's X events before GDK handles them, and it is never removed.
        // `this` stays valid because the only instance is the function-local static in
        // clipboard_reader().
        gdk_window_add_filter(window_, on_event_cb, this);
    }

    // Lives for the program's life: an owner still sending to the window must
    // never meet a window that is gone.
    X11ClipboardReader(const X11ClipboardReader&) = delete;
    X11ClipboardReader& operator=(const X11ClipboardReader&) = delete;

    void read(const std::string& target, std::size_t limit, Done done) override {
        // Drops any read under way without calling its callback, so that read's late events fail
        // the current_ checks.
        abandon();
        // Rotates through the slots: when turn_ is 16, the read uses slot 0 again.
        const Atom property = properties_[turn_++ % property_count];
        // Interning creates the atom when the target name is new, so any string can name a target.
        const Atom asked = XInternAtom(display_, target.c_str(), False);
        current_ = Current{asked, property, limit, std::move(done), false, {}};
        // Clears any leftover value in the slot, so it cannot be taken for the owner's answer.
        XDeleteProperty(display_, xid_, property);
        // The answer comes later, as a SelectionNotify event on this window.
        XConvertSelection(display_, clipboard_, asked, property, xid_, CurrentTime);
        // Sends the request now rather than at the next Xlib call that would flush it.
        XFlush(display_);
    }

    void abandon() override { current_.reset(); }

  private:
    // State of the single pending read. The optional holding it is empty when no read is under
    // way.
    struct Current {
        Atom target;
        Atom property;
        std::size_t limit;
        Done done;
        // Set once the owner answers with INCR; on_piece accepts pieces only after that.
        bool incremental = false;
        std::vector<std::uint8_t> data;
    };

    // SelectionNotify is always consumed, whether or not it matches the pending read, while
    // property changes are passed on to GDK.
    static GdkFilterReturn on_event_cb(GdkXEvent* native, GdkEvent*, gpointer self) noexcept {
        auto& reader = *static_cast<X11ClipboardReader*>(self);
        const auto& event = *static_cast<XEvent*>(native);
        return guard_callback_or<GdkFilterReturn>(
            "clipboard reader", GDK_FILTER_CONTINUE, [&]() -> GdkFilterReturn {
                if (event.type == SelectionNotify) {
                    reader.on_selection(event.xselection);
                    return GDK_FILTER_REMOVE;
                }
                if (event.type == PropertyNotify && event.xproperty.state == PropertyNewValue) {
                    reader.on_piece(event.xproperty.atom);
                }
                return GDK_FILTER_CONTINUE;
            });
    }

    // Takes the property off the window, which also tells an incremental
    // sender to go on with the next piece.
    Property take(Atom property) {
        Property taken;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length is far beyond any real property, so the whole value comes back in one call.
        XGetWindowProperty(display_, xid_, property, 0, 0x1fffffff, True, AnyPropertyType,
                           &taken.type, &taken.format, &taken.items, &after, &data);
        // PropertyData now owns the buffer and frees it with XFree when `taken` goes away.
        taken.data.reset(data);
        return taken;
    }

    void on_selection(const XSelectionEvent& event) {
        // Ignores answers for another selection or for a target this read did not ask for.
        if (!current_ || event.selection != clipboard_ || event.target != current_->target) {
            return;
        }
        // None means the owner refused or could not convert, so the read ends with no data and
        // too_large false.
        if (event.property == None) {
            finish({});
            return;
        }
        if (event.property != current_->property) {
            return;
        }
        auto taken = take(current_->property);
        // An INCR answer carries only the owner's announced size, not the data.
        if (taken.type == incr_) {
            // The owner's estimate of the whole, a lower bound.
            const auto announced =
                taken.format == 32 && taken.items > 0
                    ? static_cast<std::size_t>(reinterpret_cast<const long*>(taken.data.get())[0])
                    : 0;
            // For example, 5000000 announced against a limit of 1000000 ends the read as too_large
            // before any piece is taken.
            if (announced > current_->limit) {
                finish({std::nullopt, true});
                return;
            }
            current_->incremental = true;
            // Reserving the announced size up front lets pieces be appended without reallocation,
            // unless the owner sends more than it announced.
            current_->data.reserve(announced);
            return;
        }
        // Data in any format other than 8 bits is not bytes, and the read ends with no data.
        if (taken.format != 8) {
            finish({});
            return;
        }
        // The size is checked before anything is copied out of the X buffer.
        if (taken.items > current_->limit) {
            finish({std::nullopt, true});
            return;
        }
        finish({std::vector<std::uint8_t>(taken.data.get(), taken.data.get() + taken.items)});
    }

    void on_piece(Atom property) {
        // Ignores pieces that arrive before an INCR answer, on another slot, or after the read has
        // finished.
        if (!current_ || !current_->incremental || property != current_->property) {
            return;
        }
        auto taken = take(property);
        // A non-empty piece in another format ends the read with no data. An empty piece of any
        // format still ends the transfer below.
        if (taken.format != 8 && taken.items > 0) {
            finish({});
            return;
        }
        // A zero-length piece marks the end of the transfer and hands over everything gathered so
        // far.
        if (taken.items == 0) {
            finish({std::move(current_->data)});
            return;
        }
        auto& data = current_->data;
        // data.size() never exceeds limit, so the subtraction cannot wrap. With a limit of 100 and
        // 90 bytes held, a 20-byte piece ends the read as too_large, while a 10-byte piece fits.
        if (taken.items > current_->limit - data.size()) {
            finish({std::nullopt, true});
            return;
        }
        data.insert(data.end(), taken.data.get(), taken.data.get() + taken.items);
    }

    void finish(Outcome outcome) {
        // The callback is moved out and current_ is cleared before the call, so `done` can start a
        // new read() without that read being wiped afterwards.
        auto done = std::move(current_->done);
        current_.reset();
        done(std::move(outcome));
    }

    GdkWindow* window_ = nullptr;
    Display* display_ = nullptr;
    Window xid_ = None;
    Atom clipboard_ = None;
    Atom incr_ = None;
    std::array<Atom, property_count> properties_{};
    std::size_t turn_ = 0;
    std::optional<Current> current_;
};

}  // namespace

// Built on the first call and kept until the program exits, so the window is still there when an
// owner sends late events.
ClipboardReader& clipboard_reader() {
    static X11ClipboardReader reader;
    return reader;
}

}  // namespace velmora::linux_shell
