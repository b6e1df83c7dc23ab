/*
 * Reads the page's dictation labels and brings the main window forward. read_labels accepts an
 * object with the four keys or an array of exactly four strings in field order, and returns the
 * first problem as error text. show_main_window does nothing when there is no main window.
 */
#include "core/dictation.hpp"

#include <array>

#include "core/arguments.hpp"
#include "core/main_window.hpp"

namespace velmora::dictation {

tl::expected<Labels, std::string> read_labels(const shell::Json& value) {
    Labels labels;
    // The table ties each key to its field; its order also fixes the array positions.
    std::array<std::pair<const char*, std::string*>, 4> fields{{{"starting", &labels.starting},
                                                                {"listening", &labels.listening},
                                                                {"tray_start", &labels.tray_start},
                                                                {"tray_stop", &labels.tray_stop}}};
    if (value.is_object()) {
        for (auto& [key, field] : fields) {
            // Keys beyond the four are ignored.
            auto found = value.find(key);
            if (found == value.end()) {
                return tl::unexpected("missing field `" + std::string(key) + "`");
            }
            if (!found->is_string()) {
                return tl::unexpected(arguments::type_error(*found, "a string"));
            }
            *field = found->get<std::string>();
        }
        return labels;
    }
    if (value.is_array()) {
        auto count = std::to_string(value.size());
        // Three elements give "invalid length 3, expected struct Labels with 4 elements"; five
        // give the "fewer elements" text.
        if (value.size() < fields.size()) {
            return tl::unexpected("invalid length " + count +
                                  ", expected struct Labels with 4 elements");
        }
        if (value.size() > fields.size()) {
            return tl::unexpected("invalid length " + count + ", expected fewer elements in array");
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!value[i].is_string()) {
                return tl::unexpected(arguments::type_error(value[i], "a string"));
            }
            *fields[i].second = value[i].get<std::string>();
        }
        return labels;
    }
    // Any other JSON kind, such as a string or number, is rejected; on any error the partly filled
    // labels are dropped.
    return tl::unexpected(arguments::type_error(value, "struct Labels"));
}

void show_main_window(shell::App& app) {
    auto window = app.window(main_window::label);
    if (!window) {
        return;
    }
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

}  // namespace velmora::dictation
