/*
 * Implements the shell tray on Linux with libayatana-appindicator and GTK. AyatanaTray checks each
 * spec, decodes its PNG and writes it into a per-user runtime folder, then builds a GTK menu from
 * the caller's AyatanaMenuItem widgets, connects one Activation per item to a single shared
 * handler, and wraps the indicator in an AyatanaTrayIcon kept in a map by id. Every public call
 * checks that it runs on the thread that made the tray, and every object handed out is a
 * shared_ptr whose deleter posts the delete to the main loop when dropped elsewhere. Closing an
 * icon disconnects its items, takes them out of its menu before destroying it, and deletes its
 * image.
 */
#include "linux/ayatana.tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "linux/glib.callback_guard.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/gobject.ptr.hpp"

namespace velmora::linux_shell {
namespace {

using MenuHandler = std::function<void(std::string_view item_id)>;

// Converts to the error of any tl::expected with a string error, so callers return it directly.
tl::unexpected<std::string> failure(std::string text) {
    return tl::unexpected(std::move(text));
}

tl::unexpected<std::string> off_main_thread() {
    return failure("the tray is used from the main thread only");
}

// GTK objects may only be released on the main thread; a last reference can
// drop anywhere.
template <class T>
std::shared_ptr<T> released_on(std::thread::id main, T* object) {
    // The deleter captures the main thread's id; a drop on another thread defers the delete to the
    // main loop, so the object lives until that loop runs it.
    return std::shared_ptr<T>(object, [main](T* doomed) {
        if (std::this_thread::get_id() == main) {
            delete doomed;
        } else {
            post_to_main_loop([doomed] { delete doomed; });
        }
    });
}

class AyatanaMenuItem final : public shell::MenuItem {
  public:
    // g_object_ref_sink takes the floating reference, so the item owns its widget and the widget
    // survives being removed from a menu.
    AyatanaMenuItem(std::thread::id main, std::string id, const std::string& text)
        : main_(main),
          id_(std::move(id)),
          widget_(GObjectPtr<GtkWidget>::adopt(
              GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_label(text.c_str()))))) {}

    std::string id() const override { return id_; }

    // A label change off the main thread is refused, not performed.
    shell::Result set_text(std::string text) override {
        if (std::this_thread::get_id() != main_) {
            return off_main_thread();
        }
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.get()), text.c_str());
        return {};
    }

    // Non-owning; valid while the item lives.
    GtkWidget* widget() const { return widget_.get(); }

  private:
    std::thread::id main_;
    std::string id_;
    GObjectPtr<GtkWidget> widget_;
};

// What a menu item's "activate" handler needs; freed when it is disconnected.
struct Activation {
    // Shared by every Activation of one icon, so the menu handler lives until the last item's
    // signal is disconnected.
    std::shared_ptr<const MenuHandler> handler;
    std::string item_id;

    // Runs the handler inside guard_callback; an empty std::function is skipped.
    static void on_activate_cb(GtkMenuItem*, gpointer data) noexcept {
        guard_callback("tray menu event", [data] {
            const auto& activation = *static_cast<const Activation*>(data);
            if (*activation.handler) {
                (*activation.handler)(activation.item_id);
            }
        });
    }

    // GLib calls this when the handler is disconnected or the widget is finalized, deleting the
    // Activation made in build.
    static void free_cb(gpointer data, GClosure*) noexcept {
        delete static_cast<Activation*>(data);
    }
};

struct ConnectedItem {
    std::shared_ptr<AyatanaMenuItem> item;
    // The id returned by g_signal_connect_data, which close uses to disconnect exactly this
    // handler.
    gulong activate_handler = 0;
};

class AyatanaTrayIcon final : public shell::TrayIcon {
  public:
    AyatanaTrayIcon(std::thread::id main, GObjectPtr<AppIndicator> indicator,
                    GObjectPtr<GtkWidget> menu, std::vector<ConnectedItem> items,
                    std::filesystem::path image)
        : main_(main),
          indicator_(std::move(indicator)),
          menu_(std::move(menu)),
          items_(std::move(items)),
          image_(std::move(image)) {}

    AyatanaTrayIcon(const AyatanaTrayIcon&) = delete;
    AyatanaTrayIcon& operator=(const AyatanaTrayIcon&) = delete;
    // The destructor closes too, so the icon leaves the bus even if close was never called.
    ~AyatanaTrayIcon() override { close(); }

    shell::Result set_tooltip(std::optional<std::string> text) override {
        // With no tooltip the title is set empty.
        return change([&](AppIndicator* indicator) {
            app_indicator_set_title(indicator, text ? text->c_str() : "");
        });
    }

    shell::Result set_title(std::optional<std::string> text) override {
        // The guide is the widest text the label will show; hosts size the label by it.
        return change([&](AppIndicator* indicator) {
            const char* label = text ? text->c_str() : "";
            app_indicator_set_label(indicator, label, label);
        });
    }

    // Takes the icon off the bus and the screen; the items stay usable elsewhere.
    void close() noexcept {
        // A second call finds indicator_ empty and returns, so the teardown runs at most once,
        // whether from the tray's destructor or the icon's.
        if (!indicator_) {
            return;
        }
        for (auto& connected : items_) {
            // Disconnecting first frees each Activation before the menu is taken apart.
            g_signal_handler_disconnect(connected.item->widget(), connected.activate_handler);
        }
        indicator_ = {};
        // Destroying the menu would destroy its items too, and those belong to
        // whoever made them.
        for (auto& connected : items_) {
            gtk_container_remove(GTK_CONTAINER(menu_.get()), connected.item->widget());
        }
        gtk_widget_destroy(menu_.get());
        menu_ = {};
        items_.clear();
        std::error_code ignored;
        // A missing file or a failed removal is ignored.
        std::filesystem::remove(image_, ignored);
    }

  private:
    template <class Change>
    shell::Result change(Change&& apply) {
        if (std::this_thread::get_id() != main_) {
            return off_main_thread();
        }
        if (!indicator_) {
            return failure("the tray icon is gone");
        }
        std::forward<Change>(apply)(indicator_.get());
        return {};
    }

    std::thread::id main_;
    GObjectPtr<AppIndicator> indicator_;
    GObjectPtr<GtkWidget> menu_;
    std::vector<ConnectedItem> items_;
    std::filesystem::path image_;
};

// Decodes PNG bytes into a pixbuf through a GdkPixbufLoader fixed to the png type.
tl::expected<GObjectPtr<GdkPixbuf>, std::string> read_png(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view unreadable = "the tray icon's image is not a readable PNG: ";
    // Empty input fails early with its own message.
    if (bytes.empty()) {
        return failure(std::string(unreadable) + "no bytes");
    }
    GError* raw_error = nullptr;
    auto loader =
        GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", &raw_error));
    if (!loader) {
        GErrorPtr error(raw_error);
        return failure(std::string(unreadable) + (error ? error->message : "no PNG loader"));
    }
    bool written =
        gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &raw_error) != FALSE;
    // The write error is taken before raw_error is reused for the close.
    GErrorPtr write_error(raw_error);
    raw_error = nullptr;
    // A loader must be closed even after a failed write.
    bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr) != FALSE;
    GErrorPtr close_error(raw_error);
    // When the write failed, close was given no error slot, so the message comes from the write;
    // otherwise from the close.
    if (!written || !closed) {
        const GError* error = write_error ? write_error.get() : close_error.get();
        return failure(std::string(unreadable) + (error ? error->message : "unknown failure"));
    }
    auto* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) {
        return failure(std::string(unreadable) + "no image in it");
    }
    // The pixbuf belongs to the loader, which is released on return, so it is shared rather than
    // adopted.
    return GObjectPtr<GdkPixbuf>::share(pixbuf);
}

std::string errno_text(int number) {
    return std::strerror(number);
}

// Others on the machine must not swap the icon a host reads from here.
tl::expected<std::filesystem::path, std::string> private_runtime_folder() {
    // Under the user's runtime directory; a folder left from an earlier run is reused if it passes
    // the checks below.
    auto folder = std::filesystem::path(g_get_user_runtime_dir()) / "velmora-desktop";
    // EEXIST is allowed so that an existing folder is reused.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return failure("cannot make " + folder.string() + ": " + errno_text(errno));
    }
    struct stat status {};
    // lstat, not stat, so a symlink at that name fails the folder check instead of being followed.
    if (lstat(folder.c_str(), &status) != 0) {
        return failure("cannot look at " + folder.string() + ": " + errno_text(errno));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        return failure(folder.string() + " is not a folder of this user");
    }
    // Any group or other permission bit is cleared; 0700 leaves access to the owner only.
    if ((status.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        return failure("cannot make " + folder.string() + " private: " + errno_text(errno));
    }
    return folder;
}

shell::Result write_png(GdkPixbuf* image, const std::filesystem::path& path) {
    gchar* raw_buffer = nullptr;
    gsize size = 0;
    GError* raw_error = nullptr;
    // Re-encodes the decoded image as PNG for hosts that read it by path.
    if (!gdk_pixbuf_save_to_buffer(image, &raw_buffer, &size, "png", &raw_error, nullptr)) {
        GErrorPtr error(raw_error);
        return failure("cannot encode the tray icon's image: " +
                       std::string(error ? error->message : "unknown failure"));
    }
    GCharPtr buffer(raw_buffer);
    // G_FILE_SET_CONTENTS_CONSISTENT writes a temporary file and renames it, so a host never reads
    // a half-written image; the file gets mode 0600.
    if (!g_file_set_contents_full(path.c_str(), buffer.get(), static_cast<gssize>(size),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &raw_error)) {
        GErrorPtr error(raw_error);
        return failure("cannot write the tray icon's image: " +
                       std::string(error ? error->message : path.string()));
    }
    return {};
}

class AyatanaTray final : public shell::Tray {
  public:
    // The thread that constructs the tray becomes the only thread its calls accept.
    AyatanaTray() : main_(std::this_thread::get_id()) {}

    AyatanaTray(const AyatanaTray&) = delete;
    AyatanaTray& operator=(const AyatanaTray&) = delete;

    ~AyatanaTray() override {
        // Icons may still be held by callers; closing them here takes them off the screen and
        // removes their images anyway.
        for (auto& [id, icon] : icons_) {
            icon->close();
        }
        if (folder_) {
            // Other instances may still keep their icons there.
            rmdir(folder_->c_str());
        }
    }

    tl::expected<std::shared_ptr<shell::MenuItem>, std::string> make_item(
        std::string id, std::string text) override {
        if (std::this_thread::get_id() != main_) {
            return off_main_thread();
        }
        // Each item carries the tray's main thread id, both for its own checks and for where it is
        // released.
        return released_on(main_, new AyatanaMenuItem(main_, std::move(id), text));
    }

    tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> build(
        shell::TraySpec spec) override {
        if (std::this_thread::get_id() != main_) {
            return off_main_thread();
        }
        // Checks run in order and return the first failure; the menu and indicator are built only
        // after the items, image and file are all in place.
        if (spec.id.empty()) {
            return failure("a tray icon needs an id");
        }
        if (icons_.contains(spec.id)) {
            return failure("a tray icon with the id \"" + spec.id + "\" exists already");
        }
        auto items = own_items(spec.menu);
        if (!items) {
            return tl::unexpected(items.error());
        }
        auto image = read_png(spec.icon_png);
        if (!image) {
            return tl::unexpected(image.error());
        }
        auto image_path = write_image(image->get());
        if (!image_path) {
            return tl::unexpected(image_path.error());
        }

        auto menu = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        // One handler serves all of the icon's items; spec.menu_handler is moved out of the spec.
        auto handler = std::make_shared<const MenuHandler>(std::move(spec.menu_handler));
        std::vector<ConnectedItem> connected;
        std::size_t next_item = 0;
        // Separators are made fresh here, while items are taken in menu order from own_items,
        // which skipped separators, so next_item stays aligned with the non-separator entries.
        for (const auto& entry : spec.menu) {
            if (std::holds_alternative<shell::MenuSeparator>(entry)) {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), gtk_separator_menu_item_new());
                continue;
            }
            auto& item = (*items)[next_item++];
            gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), item->widget());
            // Each connection owns a new Activation, freed by free_cb when the handler is
            // disconnected.
            auto handler_id = g_signal_connect_data(
                item->widget(), "activate", G_CALLBACK(Activation::on_activate_cb),
                new Activation{handler, item->id()}, Activation::free_cb, GConnectFlags{});
            connected.push_back({item, handler_id});
        }
        gtk_widget_show_all(menu.get());

        // The indicator finds the image by the file name without extension inside the folder given
        // as its icon path. Example: .../velmora-desktop/tray-4242-0.png gives the name
        // tray-4242-0.
        auto icon_name = image_path->stem().string();
        auto folder = image_path->parent_path().string();
        auto indicator = GObjectPtr<AppIndicator>::adopt(
            app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str()));
        app_indicator_set_title(indicator.get(), spec.tooltip ? spec.tooltip->c_str() : "");
        app_indicator_set_menu(indicator.get(), GTK_MENU(menu.get()));
        app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);

        auto icon =
            released_on(main_, new AyatanaTrayIcon(main_, std::move(indicator), std::move(menu),
                                                   std::move(connected), *std::move(image_path)));
        // The map keeps the icon alive and reachable through find for as long as the tray lives.
        icons_.emplace(spec.id, icon);
        return icon;
    }

    std::shared_ptr<shell::TrayIcon> find(std::string_view id) const override {
        // The std::less<> comparator lets a string_view look up the map without building a string.
        auto found = icons_.find(id);
        return found == icons_.end() ? nullptr : found->second;
    }

  private:
    // The menu's items, checked before anything is built: each made here and free to join.
    tl::expected<std::vector<std::shared_ptr<AyatanaMenuItem>>, std::string> own_items(
        const std::vector<shell::MenuEntry>& menu) const {
        std::vector<std::shared_ptr<AyatanaMenuItem>> items;
        // Tracks items by address, to catch one item listed twice in the same menu.
        std::set<const shell::MenuItem*> seen;
        for (const auto& entry : menu) {
            const auto* given = std::get_if<std::shared_ptr<shell::MenuItem>>(&entry);
            if (given == nullptr) {
                continue;
            }
            // An entry holding a null pointer is an error, not skipped.
            if (!*given) {
                return failure("a tray menu entry holds no item");
            }
            // Only items made by an AyatanaTray pass; any other MenuItem kind fails.
            auto item = std::dynamic_pointer_cast<AyatanaMenuItem>(*given);
            if (!item) {
                return failure("the menu item \"" + (*given)->id() +
                               "\" was not made by this tray");
            }
            // An item already inside another menu has a parent widget and is refused, as is a
            // repeat within this menu.
            if (!seen.insert(item.get()).second ||
                gtk_widget_get_parent(item->widget()) != nullptr) {
                return failure("the menu item \"" + item->id() + "\" is in a menu already");
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    tl::expected<std::filesystem::path, std::string> write_image(GdkPixbuf* image) {
        // The folder is checked once, on the first image, and reused for later icons.
        if (!folder_) {
            auto folder = private_runtime_folder();
            if (!folder) {
                return tl::unexpected(folder.error());
            }
            folder_ = *std::move(folder);
        }
        // Named by process, so instances sharing the folder never clash.
        auto path = *folder_ / ("tray-" + std::to_string(getpid()) + "-" +
                                std::to_string(next_image_++) + ".png");
        if (auto written = write_png(image, path); !written) {
            return tl::unexpected(written.error());
        }
        return path;
    }

    std::thread::id main_;
    std::map<std::string, std::shared_ptr<AyatanaTrayIcon>, std::less<>> icons_;
    std::optional<std::filesystem::path> folder_;
    // Counts this tray's images; together with the process id it makes each file name distinct.
    unsigned next_image_ = 0;
};

}  // namespace

std::shared_ptr<shell::Tray> make_ayatana_tray() {
    // The calling thread is taken as the main thread for the tray's deleter, just as the
    // constructor takes it for its checks.
    auto main = std::this_thread::get_id();
    return released_on<shell::Tray>(main, new AyatanaTray());
}

}  // namespace velmora::linux_shell
