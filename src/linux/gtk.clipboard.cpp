/*
 * Implements the clipboard service on GTK. Each operation runs as a job on the main loop, and the
 * calling thread waits up to 30 seconds for the answer. save() starts a Saving, which fetches the
 * targets, orders them by worth and reads them one at a time through the X11 clipboard reader,
 * within a byte budget and a time limit. write_concealed_text() and restore() take the clipboard
 * with an Offer, and GTK's callbacks serve requests from it until another owner takes over.
 * current_offer records the live offer, so restore() puts saved contents back only while the
 * program's own transcript is still there.
 */
#include "linux/gtk.clipboard.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/glib.main_loop_answer.hpp"
#include "linux/gobject.ptr.hpp"
#include "linux/x11.clipboard_reader.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

// Only a wedged main loop reaches it: the save ends by its own time limit.
constexpr std::chrono::seconds main_loop_answer_limit{30};

// The concealment hint's target and value. The value is always written without its terminating
// NUL, through end() - 1 and the string_view size.
constexpr char concealment_target[] = "x-kde-passwordManagerHint";
constexpr char concealment_value[] = "secret";

// Targets that describe the selection or act on it, rather than hold its data.
constexpr std::array<std::string_view, 7> meta_targets{
    "TARGETS", "MULTIPLE",         "TIMESTAMP",      "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};

template <class T>
using Promise = MainLoopPromise<T>;

// Every clipboard request is named "clipboard" in the timeout message and waits up to
// main_loop_answer_limit.
template <class T>
tl::expected<T, std::string> on_main_loop(std::function<void(std::shared_ptr<Promise<T>>)> start) {
    return ask_main_loop<T>("clipboard", main_loop_answer_limit, std::move(start));
}

// The CLIPBOARD selection, not PRIMARY.
GtkClipboard* system_clipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// gdk_atom_name allocates the name, so it is copied and then freed; a null name becomes an empty
// string.
std::string atom_name(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string copy = name != nullptr ? name : "";
    g_free(name);
    return copy;
}

bool is_meta_target(std::string_view target) {
    return std::find(meta_targets.begin(), meta_targets.end(), target) != meta_targets.end();
}

// Interning with FALSE creates the atom when it does not yet exist, so any name can be asked
// about.
bool is_text_target(const std::string& name) {
    GdkAtom target = gdk_atom_intern(name.c_str(), FALSE);
    return gtk_targets_include_text(&target, 1) != FALSE;
}

// Text targets whose data is UTF-8, from which GTK makes every other text form.
constexpr std::array<std::string_view, 2> utf8_text_targets{"UTF8_STRING",
                                                            "text/plain;charset=utf-8"};

bool is_utf8_text(std::string_view name) {
    return std::find(utf8_text_targets.begin(), utf8_text_targets.end(), name) !=
           utf8_text_targets.end();
}

// Formats that hold a picture without loss, the smallest first.
constexpr std::array<std::string_view, 5> lossless_images{"image/png", "image/bmp", "image/x-bmp",
                                                          "image/x-MS-bmp", "image/tiff"};

bool is_lossless_image(std::string_view name) {
    return std::find(lossless_images.begin(), lossless_images.end(), name) != lossless_images.end();
}

// A format GTK writes from a picture it holds.
bool is_writable_image(const std::string& name) {
    // TRUE restricts the check to formats GTK can write from a pixbuf.
    GdkAtom target = gdk_atom_intern(name.c_str(), FALSE);
    return gtk_targets_include_image(&target, 1, TRUE) != FALSE;
}

bool offers(const std::vector<std::string>& offered, std::string_view name) {
    return std::find(offered.begin(), offered.end(), name) != offered.end();
}

// One kind of data among the targets: the first candidate that answers is kept,
// and the kind's other targets are then made from it again.
struct Kind {
    // Candidates in order of preference, with next as the index of the next one to try and kept as
    // the target whose data was read.
    std::vector<std::string> candidates;
    std::size_t next = 0;
    std::optional<std::string> kept;
    // Found larger than what was left of the budget.
    bool too_large = false;
};

// Reads what the clipboard holds, in order of worth: the password manager's
// hint, one text, one lossless picture, then every other target while the
// budget lasts. A target too large for what is left is skipped; whatever the
// time limit cuts short, what was read by then is kept.
class Saving : public std::enable_shared_from_this<Saving> {
  public:
    explicit Saving(std::shared_ptr<Promise<shell::ClipboardContents>> promise)
        : promise_(std::move(promise)) {}

    // Two references keep the Saving alive: one belongs to the timeout source and is freed by
    // release_cb, and one goes with the targets request and is freed in on_targets_cb. The
    // deadline is armed first, so the time limit covers the targets request too.
    static void start(std::shared_ptr<Saving> saving) {
        saving->deadline_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(clipboard_save_time_limit.count()),
            on_deadline_cb, new std::shared_ptr<Saving>(saving), release_cb);
        gtk_clipboard_request_targets(system_clipboard(), on_targets_cb,
                                      new std::shared_ptr<Saving>(std::move(saving)));
    }

  private:
    using Held = std::shared_ptr<Saving>;

    static void release_cb(gpointer data) noexcept { delete static_cast<Held*>(data); }

    // deadline_ is cleared before finish(), so finish() does not remove the source that is already
    // ending by returning G_SOURCE_REMOVE. The copy keeps the Saving alive after release_cb runs.
    static gboolean on_deadline_cb(gpointer data) noexcept {
        Held saving = *static_cast<Held*>(data);
        saving->deadline_ = 0;
        guard_callback("clipboard save deadline", [&] { saving->finish(); });
        return G_SOURCE_REMOVE;
    }

    static void on_targets_cb(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) noexcept {
        // held owns the heap reference, so it is deleted on every path, including when the
        // deadline already finished the save.
        std::unique_ptr<Held> held(static_cast<Held*>(data));
        Held saving = *held;
        guard_callback(
            "clipboard targets",
            [&] {
                if (saving->finished_) {
                    return;
                }
                std::vector<std::string> offered;
                // An empty clipboard gives no targets, so the plan is empty and request_next
                // finishes at once with empty contents.
                for (gint i = 0; i < count; ++i) {
                    auto name = atom_name(atoms[i]);
                    if (!is_meta_target(name)) {
                        offered.push_back(std::move(name));
                    }
                }
                saving->plan(offered);
                saving->request_next();
            },
            [&] { saving->finish(); });
    }

    // Candidates follow the constant arrays' order, not the offered order. For example, an offer
    // of {"text/plain;charset=utf-8", "UTF8_STRING", "image/png", "STRING"} gives text candidates
    // UTF8_STRING then text/plain;charset=utf-8, image candidates image/png, and rest STRING.
    void plan(const std::vector<std::string>& offered) {
        offered_ = offered;
        concealed_ = offers(offered, concealment_target);
        for (auto name : utf8_text_targets) {
            if (offers(offered, name)) {
                text_.candidates.emplace_back(name);
            }
        }
        for (auto name : lossless_images) {
            if (offers(offered, name)) {
                image_.candidates.emplace_back(name);
            }
        }
        for (const auto& name : offered) {
            if (name != concealment_target && !offers(text_.candidates, name) &&
                !offers(image_.candidates, name)) {
                rest_.push_back(name);
            }
        }
    }

    // The next target worth asking for, if any.
    std::optional<std::string> next_target() {
        // The hint is asked for once and first. After it, each kind tries its next candidate only
        // while nothing has been kept for that kind. A candidate that gives no data lets the next
        // candidate be tried.
        if (concealed_ && !hint_asked_) {
            hint_asked_ = true;
            return std::string(concealment_target);
        }
        for (Kind* kind : {&text_, &image_}) {
            if (!kind->kept && kind->next < kind->candidates.size()) {
                return kind->candidates[kind->next++];
            }
        }
        // For example, once UTF8_STRING has been kept, a STRING in rest is skipped, because GTK
        // can make it from the kept text; finish() then lists it as derived.
        while (rest_next_ < rest_.size()) {
            const auto& name = rest_[rest_next_++];
            if (!made_again(name) && !same_as_too_large(name)) {
                return name;
            }
        }
        return std::nullopt;
    }

    // Served again from the kept text or picture, so not worth reading.
    bool made_again(const std::string& name) const {
        return (text_.kept && is_text_target(name)) || (image_.kept && is_writable_image(name));
    }

    // Another form of data already found too large.
    bool same_as_too_large(const std::string& name) const {
        return (text_.too_large && is_text_target(name)) ||
               (image_.too_large && is_writable_image(name));
    }

    void request_next() {
        auto target = next_target();
        if (!target) {
            finish();
            return;
        }
        asked_ = *target;
        // The hint is a word; everything else shares what is left of the budget.
        const std::size_t limit =
            asked_ == concealment_target ? std::size_t{1024} : clipboard_save_budget - used_;
        // The callback holds a shared_from_this, so the Saving lives while a read is outstanding.
        // Each outcome triggers the next request, so only one read is ever in flight, and an
        // outcome that arrives after finish() is ignored.
        clipboard_reader().read(asked_, limit,
                                [saving = shared_from_this()](ClipboardReader::Outcome outcome) {
                                    guard_callback(
                                        "clipboard contents",
                                        [&] {
                                            if (saving->finished_) {
                                                return;
                                            }
                                            saving->keep(std::move(outcome));
                                            saving->request_next();
                                        },
                                        [&] { saving->finish(); });
                                });
    }

    void keep(ClipboardReader::Outcome outcome) {
        // The kind is found from the target asked for; the hint and rest targets belong to no
        // kind.
        Kind* kind = offers(text_.candidates, asked_)    ? &text_
                     : offers(image_.candidates, asked_) ? &image_
                                                         : nullptr;
        // Exhausting the kind's candidates and marking it too large also makes next_target skip
        // rest targets of the same kind.
        if (outcome.too_large && kind != nullptr) {
            // Another form of the same data would not fit either.
            kind->next = kind->candidates.size();
            kind->too_large = true;
        }
        if (!outcome.data) {
            return;
        }
        if (asked_ != concealment_target) {
            used_ += outcome.data->size();
        }
        contents_.targets.emplace_back(asked_, *std::move(outcome.data));
        if (kind != nullptr) {
            kind->kept = asked_;
        }
    }

    // Runs once, whichever comes first: the end of the plan, the deadline, or a failure. A
    // deadline_ other than 0 means the timeout source is still attached.
    void finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        clipboard_reader().abandon();
        if (deadline_ != 0) {
            g_source_remove(deadline_);
            deadline_ = 0;
        }
        // Derived names are offered targets that were not read but can be made from the kept text
        // or picture. restore() advertises them again, and serve_saved makes them on request.
        for (const auto& name : offered_) {
            const bool kept = std::any_of(contents_.targets.begin(), contents_.targets.end(),
                                          [&](const auto& target) { return target.first == name; });
            if (!kept && name != concealment_target && made_again(name)) {
                contents_.derived.push_back(name);
            }
        }
        const bool hint_kept =
            std::any_of(contents_.targets.begin(), contents_.targets.end(),
                        [](const auto& target) { return target.first == concealment_target; });
        // A password stays out of clipboard history even when its hint was not read.
        if (concealed_ && !hint_kept && !contents_.empty()) {
            contents_.targets.emplace_back(
                concealment_target, std::vector<std::uint8_t>(std::begin(concealment_value),
                                                              std::end(concealment_value) - 1));
        }
        // The promise is settled here exactly once; the later "quitting" settle from the promise's
        // destructor loses to this first value.
        promise_->settle(std::move(contents_));
    }

    std::shared_ptr<Promise<shell::ClipboardContents>> promise_;
    guint deadline_ = 0;
    bool finished_ = false;
    std::vector<std::string> offered_;
    bool concealed_ = false;
    bool hint_asked_ = false;
    Kind text_;
    Kind image_;
    std::vector<std::string> rest_;
    std::size_t rest_next_ = 0;
    std::string asked_;
    std::size_t used_ = 0;
    shell::ClipboardContents contents_;
};

// What the program offers while it owns the clipboard.
struct Offer {
    // Filled for restore(); left empty when concealed_text is set.
    shell::ClipboardContents contents;
    // The transcript, offered under every text target and with the concealment hint.
    std::optional<std::string> concealed_text;
};

// The offer GTK currently serves for the program; main thread only.
const Offer* current_offer = nullptr;

// True only while the live offer is the program's own concealed transcript.
bool holds_transcript() {
    return current_offer != nullptr && current_offer->concealed_text.has_value();
}

// Answers the bytes of the first saved target whose name matches, or null.
const std::vector<std::uint8_t>* kept_data(const shell::ClipboardContents& contents,
                                           bool (*matches)(std::string_view)) {
    for (const auto& [name, bytes] : contents.targets) {
        if (matches(name)) {
            return &bytes;
        }
    }
    return nullptr;
}

using PixbufLoaderPtr = GObjectPtr<GdkPixbufLoader>;

// Another format of the kept picture, made only when an application asks for it.
void serve_converted_image(GtkSelectionData* selection, const std::vector<std::uint8_t>& image) {
    // Decodes the saved lossless bytes into a pixbuf, and GTK encodes that into the requested
    // format. When decoding fails, the selection is left unset and the requester gets no data.
    auto loader = PixbufLoaderPtr::adopt(gdk_pixbuf_loader_new());
    const bool loaded =
        gdk_pixbuf_loader_write(loader.get(), image.data(), image.size(), nullptr) != FALSE;
    if (gdk_pixbuf_loader_close(loader.get(), nullptr) == FALSE || !loaded) {
        return;
    }
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get()); pixbuf != nullptr) {
        gtk_selection_data_set_pixbuf(selection, pixbuf);
    }
}

// An exactly saved target is served byte for byte in format 8. Otherwise a text target is made
// from the kept UTF-8 text, and any other target from the kept lossless picture.
void serve_saved(GtkSelectionData* selection, const shell::ClipboardContents& contents) {
    GdkAtom target = gtk_selection_data_get_target(selection);
    const auto name = atom_name(target);
    for (const auto& [saved_target, bytes] : contents.targets) {
        if (saved_target == name) {
            gtk_selection_data_set(selection, target, 8, bytes.data(),
                                   static_cast<gint>(bytes.size()));
            return;
        }
    }
    if (is_text_target(name)) {
        if (const auto* text = kept_data(contents, is_utf8_text)) {
            gtk_selection_data_set_text(selection, reinterpret_cast<const gchar*>(text->data()),
                                        static_cast<gint>(text->size()));
        }
    } else if (const auto* image = kept_data(contents, is_lossless_image)) {
        serve_converted_image(selection, *image);
    }
}

void on_get_cb(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) noexcept {
    guard_callback("clipboard request", [&] {
        // data is the Offer that was registered with the callbacks, which GTK keeps until
        // on_clear_cb.
        const auto& offer = *static_cast<const Offer*>(data);
        if (!offer.concealed_text) {
            serve_saved(selection, offer.contents);
            return;
        }
        GdkAtom target = gtk_selection_data_get_target(selection);
        // The hint target gets the marker value, and every other advertised target gets the
        // transcript as text.
        if (atom_name(target) == concealment_target) {
            gtk_selection_data_set(selection, target, 8,
                                   reinterpret_cast<const guchar*>(concealment_value),
                                   static_cast<gint>(std::string_view(concealment_value).size()));
        } else {
            gtk_selection_data_set_text(selection, offer.concealed_text->c_str(),
                                        static_cast<gint>(offer.concealed_text->size()));
        }
    });
}

// GTK calls this when ownership moves on, including when offer() replaces the program's own data.
// That clear comes inside gtk_clipboard_set_with_data, while current_offer still points to the old
// offer, so it is reset there and offer() then sets the new one.
void on_clear_cb(GtkClipboard*, gpointer data) noexcept {
    auto* cleared = static_cast<Offer*>(data);
    if (cleared == current_offer) {
        current_offer = nullptr;
    }
    delete cleared;
}

using TargetListPtr = Handle<GtkTargetList, gtk_target_list_unref>;

// The target table is freed right after the call. On success, the Offer passes to GTK's callbacks
// and on_clear_cb deletes it; on failure, the unique_ptr deletes it.
bool offer(std::unique_ptr<Offer> offered, GtkTargetList* targets) {
    gint count = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
    const bool owned =
        gtk_clipboard_set_with_data(system_clipboard(), table, static_cast<guint>(count), on_get_cb,
                                    on_clear_cb, offered.get()) != FALSE;
    gtk_target_table_free(table, count);
    if (owned) {
        // GTK calls on_clear_cb once another owner takes over.
        current_offer = offered.release();
    }
    return owned;
}

class GtkClipboardSession final : public shell::ClipboardSession {
  public:
    // The promise moves into the Saving; the caller waits until finish() settles it or the
    // main-loop limit passes.
    tl::expected<shell::ClipboardContents, std::string> save() override {
        return on_main_loop<shell::ClipboardContents>(
            [](auto promise) { Saving::start(std::make_shared<Saving>(std::move(promise))); });
    }

    // Advertises every text target GTK knows plus the hint. A failed take becomes "the clipboard
    // could not be taken".
    shell::Result write_concealed_text(const std::string& text) override {
        return settle_on_main([text] {
            auto offered = std::make_unique<Offer>();
            offered->concealed_text = text;
            TargetListPtr targets(gtk_target_list_new(nullptr, 0));
            gtk_target_list_add_text_targets(targets.get(), 0);
            gtk_target_list_add(targets.get(), gdk_atom_intern_static_string(concealment_target), 0,
                                0);
            return offer(std::move(offered), targets.get());
        });
    }

    shell::Result restore(shell::ClipboardContents contents) override {
        return settle_on_main([contents = std::move(contents)]() mutable {
            // Whatever another application put there meanwhile is the user's newer copy.
            if (!holds_transcript()) {
                return true;
            }
            if (contents.empty()) {
                gtk_clipboard_clear(system_clipboard());
                return true;
            }
            TargetListPtr targets(gtk_target_list_new(nullptr, 0));
            bool concealed = false;
            for (const auto& target : contents.targets) {
                // A hint among the saved targets (read, or added back by finish) marks the
                // contents as a password.
                concealed = concealed || target.first == concealment_target;
                gtk_target_list_add(targets.get(), gdk_atom_intern(target.first.c_str(), FALSE), 0,
                                    0);
            }
            for (const auto& name : contents.derived) {
                gtk_target_list_add(targets.get(), gdk_atom_intern(name.c_str(), FALSE), 0, 0);
            }
            auto offered = std::make_unique<Offer>();
            offered->contents = std::move(contents);
            if (!offer(std::move(offered), targets.get())) {
                return false;
            }
            // A clipboard manager may keep it once the program quits, unless
            // it is a password, which stays out of clipboard history.
            if (!concealed) {
                // With no targets listed, GTK lets a clipboard manager store every advertised
                // target.
                gtk_clipboard_set_can_store(system_clipboard(), nullptr, 0);
            }
            return true;
        });
    }

  private:
    // The step's false answer and a main-loop failure such as a timeout or quitting both become
    // errors.
    template <class Step>
    static shell::Result settle_on_main(Step step) {
        auto done = on_main_loop<bool>(
            [step = std::move(step)](auto promise) mutable { promise->settle(step()); });
        if (!done) {
            return tl::unexpected(done.error());
        }
        if (!*done) {
            return tl::unexpected(std::string("the clipboard could not be taken"));
        }
        return {};
    }
};

class GtkClipboardService final : public shell::Clipboard {
  public:
    // Only checks on the main loop that the display has a clipboard. The session keeps no state,
    // since each of its calls posts its own job.
    tl::expected<std::unique_ptr<shell::ClipboardSession>, std::string> open() override {
        auto found = on_main_loop<bool>(
            [](auto promise) { promise->settle(system_clipboard() != nullptr); });
        if (!found) {
            return tl::unexpected(found.error());
        }
        if (!*found) {
            return tl::unexpected(std::string("the display has no clipboard"));
        }
        return std::make_unique<GtkClipboardSession>();
    }
};

}  // namespace

std::unique_ptr<shell::Clipboard> make_gtk_clipboard() {
    return std::make_unique<GtkClipboardService>();
}

}  // namespace velmora::linux_shell
