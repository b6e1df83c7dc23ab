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

#include "linux/callback_guard.hpp"
#include "linux/main_loop_answer.hpp"
#include "linux/main_thread.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

// Only a wedged main loop or an owner that never answers reaches it.
constexpr std::chrono::seconds main_loop_answer_limit{30};

constexpr char concealment_target[] = "x-kde-passwordManagerHint";
constexpr char concealment_value[] = "secret";

// Targets that describe the selection or act on it, rather than hold its data.
constexpr std::array<std::string_view, 8> meta_targets{
    "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", concealment_target};

template <class T>
using Promise = MainLoopPromise<T>;

template <class T>
tl::expected<T, std::string> on_main_loop(std::function<void(std::shared_ptr<Promise<T>>)> start) {
    return ask_main_loop<T>("clipboard", main_loop_answer_limit, std::move(start));
}

GtkClipboard* system_clipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

std::string atom_name(GdkAtom atom) {
    gchar* name = gdk_atom_name(atom);
    std::string copy = name != nullptr ? name : "";
    g_free(name);
    return copy;
}

bool is_meta_target(std::string_view target) {
    return std::find(meta_targets.begin(), meta_targets.end(), target) != meta_targets.end();
}

// Reads every data target in turn, each asked once the previous one answered.
class Saving {
  public:
    explicit Saving(std::shared_ptr<Promise<shell::ClipboardContents>> promise)
        : promise_(std::move(promise)) {}

    static void start(std::unique_ptr<Saving> saving) {
        gtk_clipboard_request_targets(system_clipboard(), on_targets_cb, saving.release());
    }

  private:
    static void on_targets_cb(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) noexcept {
        std::unique_ptr<Saving> saving(static_cast<Saving*>(data));
        guard_callback(
            "clipboard targets",
            [&] {
                for (gint i = 0; i < count; ++i) {
                    if (!is_meta_target(atom_name(atoms[i]))) {
                        saving->pending_.push_back(atoms[i]);
                    }
                }
                request_next(std::move(saving));
            },
            [&] {
                if (saving) {
                    saving->promise_->settle(
                        tl::unexpected(std::string("cannot read the targets")));
                }
            });
    }

    static void request_next(std::unique_ptr<Saving> saving) {
        while (saving->next_ < saving->pending_.size() &&
               !saving->wanted(saving->pending_[saving->next_])) {
            ++saving->next_;
        }
        if (saving->next_ == saving->pending_.size()) {
            saving->finish();
            return;
        }
        GdkAtom target = saving->pending_[saving->next_++];
        gtk_clipboard_request_contents(system_clipboard(), target, on_contents_cb,
                                       saving.release());
    }

    static void on_contents_cb(GtkClipboard*, GtkSelectionData* selection, gpointer data) noexcept {
        std::unique_ptr<Saving> saving(static_cast<Saving*>(data));
        guard_callback(
            "clipboard contents",
            [&] {
                saving->keep(selection);
                request_next(std::move(saving));
            },
            [&] {
                if (saving) {
                    saving->promise_->settle(tl::unexpected(std::string("cannot read the data")));
                }
            });
    }

    static bool is_text(GdkAtom target) { return gtk_targets_include_text(&target, 1) != FALSE; }

    // Past the limit, only the first text is still worth asking for.
    bool wanted(GdkAtom target) const { return !over_limit_ || (!text_kept_ && is_text(target)); }

    void keep(GtkSelectionData* selection) {
        const gint length = gtk_selection_data_get_length(selection);
        if (length < 0 || gtk_selection_data_get_format(selection) != 8) {
            return;
        }
        GdkAtom target = pending_[next_ - 1];
        const bool text = is_text(target);
        total_ += static_cast<std::size_t>(length);
        over_limit_ = over_limit_ || total_ > clipboard_save_limit;
        if (!wanted(target)) {
            return;
        }
        const auto* bytes = gtk_selection_data_get_data(selection);
        contents_.targets.emplace_back(atom_name(target),
                                       std::vector<std::uint8_t>(bytes, bytes + length));
        text_kept_ = text_kept_ || text;
    }

    void finish() {
        if (over_limit_) {
            // Too much to hold: one text target alone survives the paste.
            bool first_text = true;
            std::erase_if(contents_.targets, [&first_text](const auto& target) {
                const bool keep =
                    first_text && is_text(gdk_atom_intern(target.first.c_str(), FALSE));
                first_text = first_text && !keep;
                return !keep;
            });
        }
        promise_->settle(std::move(contents_));
    }

    std::shared_ptr<Promise<shell::ClipboardContents>> promise_;
    std::vector<GdkAtom> pending_;
    std::size_t next_ = 0;
    std::size_t total_ = 0;
    bool over_limit_ = false;
    bool text_kept_ = false;
    shell::ClipboardContents contents_;
};

// What the program offers while it owns the clipboard.
struct Offer {
    shell::ClipboardContents contents;
    // The transcript, offered under every text target and with the concealment hint.
    std::optional<std::string> concealed_text;
};

// The offer GTK currently serves for the program; main thread only.
const Offer* current_offer = nullptr;

bool holds_transcript() {
    return current_offer != nullptr && current_offer->concealed_text.has_value();
}

void on_get_cb(GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) noexcept {
    guard_callback("clipboard request", [&] {
        const auto& offer = *static_cast<const Offer*>(data);
        GdkAtom target = gtk_selection_data_get_target(selection);
        const auto name = atom_name(target);
        if (offer.concealed_text) {
            if (name == concealment_target) {
                gtk_selection_data_set(
                    selection, target, 8, reinterpret_cast<const guchar*>(concealment_value),
                    static_cast<gint>(std::string_view(concealment_value).size()));
            } else {
                gtk_selection_data_set_text(selection, offer.concealed_text->c_str(),
                                            static_cast<gint>(offer.concealed_text->size()));
            }
            return;
        }
        for (const auto& [saved_target, bytes] : offer.contents.targets) {
            if (saved_target == name) {
                gtk_selection_data_set(selection, target, 8, bytes.data(),
                                       static_cast<gint>(bytes.size()));
                return;
            }
        }
    });
}

void on_clear_cb(GtkClipboard*, gpointer data) noexcept {
    auto* cleared = static_cast<Offer*>(data);
    if (cleared == current_offer) {
        current_offer = nullptr;
    }
    delete cleared;
}

using TargetListPtr = Handle<GtkTargetList, gtk_target_list_unref>;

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
    tl::expected<shell::ClipboardContents, std::string> save() override {
        return on_main_loop<shell::ClipboardContents>(
            [](auto promise) { Saving::start(std::make_unique<Saving>(std::move(promise))); });
    }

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
            for (const auto& target : contents.targets) {
                gtk_target_list_add(targets.get(), gdk_atom_intern(target.first.c_str(), FALSE), 0,
                                    0);
            }
            auto offered = std::make_unique<Offer>();
            offered->contents = std::move(contents);
            if (!offer(std::move(offered), targets.get())) {
                return false;
            }
            // A clipboard manager may keep it once the program quits.
            gtk_clipboard_set_can_store(system_clipboard(), nullptr, 0);
            return true;
        });
    }

  private:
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
