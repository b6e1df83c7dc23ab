// From the moment the paste gate's arming is used up to the last key event of
// Control+V, over the real GTK clipboard and XTest, paste after paste; the
// 300 ms that the clipboard then keeps the text is not counted.
//
//     paste_keys_bench PASTES
//
// Prints, one figure per paste in order: {"taken_ms": [...] (arming used up to
// the last key), "saved_ms": [...] and "written_ms": [...] (to the earlier
// contents saved and to the text written), "whole_ms": [...] (the whole paste,
// the wait and the restore included), "growth_kib": [...] (how far the resident
// memory rose above where it was before the paste)}.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/paste/native_paste.hpp"
#include "core/paste/paste_gate.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/gtk.clipboard.hpp"
#include "linux/xtest.keyboard.hpp"
#include "support/clock.hpp"

namespace {

using Instant = std::chrono::steady_clock::time_point;

// Notes when the last key event left for the X server.
class TimedKeyboard final : public velmora::shell::Keyboard {
  public:
    explicit TimedKeyboard(std::unique_ptr<velmora::shell::Keyboard> real)
        : real_(std::move(real)) {}

    bool is_trusted() override { return real_->is_trusted(); }

    // An error from the real keyboard is passed on unchanged. A sender that opens is wrapped so
    // each key call stamps last_key. The wrapper holds a reference to last_key, so this keyboard
    // must outlive every sender it hands out.
    tl::expected<std::unique_ptr<velmora::shell::KeySender>, std::string> open() override {
        auto sender = real_->open();
        if (!sender) {
            return tl::unexpected(sender.error());
        }
        return std::make_unique<Sender>(*std::move(sender), last_key);
    }

    // Holds steady_clock's epoch until the first key is sent, and is overwritten by each later
    // key.
    Instant last_key;

  private:
    class Sender final : public velmora::shell::KeySender {
      public:
        Sender(std::unique_ptr<velmora::shell::KeySender> real, Instant& last)
            : real_(std::move(real)), last_(last) {}
        velmora::shell::Result press(velmora::shell::Key key) override {
            return noted(real_->press(key));
        }
        velmora::shell::Result click(velmora::shell::Key key) override {
            return noted(real_->click(key));
        }
        velmora::shell::Result release(velmora::shell::Key key) override {
            return noted(real_->release(key));
        }

      private:
        // The stamp is taken after the real call returns, whether it succeeded or not, so last_key
        // marks when the final key call finished.
        velmora::shell::Result noted(velmora::shell::Result sent) {
            last_ = std::chrono::steady_clock::now();
            return sent;
        }
        std::unique_ptr<velmora::shell::KeySender> real_;
        Instant& last_;
    };

    std::unique_ptr<velmora::shell::Keyboard> real_;
};

// Notes when the earlier contents were saved and the text written.
class TimedClipboard final : public velmora::shell::Clipboard {
  public:
    explicit TimedClipboard(std::unique_ptr<velmora::shell::Clipboard> real)
        : real_(std::move(real)) {}

    tl::expected<std::unique_ptr<velmora::shell::ClipboardSession>, std::string> open() override {
        auto session = real_->open();
        if (!session) {
            return tl::unexpected(session.error());
        }
        // The session stores a reference to this clipboard, which must therefore outlive it.
        return std::make_unique<Session>(*std::move(session), *this);
    }

    // Both are stamped after the real call returns, success or not, and keep the previous paste's
    // value until written again.
    Instant saved;
    Instant written;

  private:
    class Session final : public velmora::shell::ClipboardSession {
      public:
        Session(std::unique_ptr<velmora::shell::ClipboardSession> real, TimedClipboard& owner)
            : real_(std::move(real)), owner_(owner) {}
        tl::expected<velmora::shell::ClipboardContents, std::string> save() override {
            auto saved = real_->save();
            owner_.saved = std::chrono::steady_clock::now();
            return saved;
        }
        velmora::shell::Result write_concealed_text(const std::string& text) override {
            auto written = real_->write_concealed_text(text);
            owner_.written = std::chrono::steady_clock::now();
            return written;
        }
        // Not timed; only whole_ms covers the restore.
        velmora::shell::Result restore(velmora::shell::ClipboardContents contents) override {
            return real_->restore(std::move(contents));
        }

      private:
        std::unique_ptr<velmora::shell::ClipboardSession> real_;
        TimedClipboard& owner_;
    };

    std::unique_ptr<velmora::shell::Clipboard> real_;
};

// For example, a difference of 1.5 ms returns 1.5, which prints as 1.500.
double milliseconds(Instant from, Instant to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Finds the first line beginning "field:". atol skips the spaces and stops at " kB", so "VmRSS:
// 40000 kB" gives 40000. A missing field or an unreadable file gives 0.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return 0;
}

// Resets the peak resident size, so VmHWM then tells this paste's peak.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// An empty vector prints []. With last false, ", " follows the array, so only the final array ends
// the object without a comma.
void print_figures(const char* name, const std::vector<double>& figures, bool last) {
    std::printf("\"%s\": [", name);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        std::printf(i == 0 ? "%.3f" : ", %.3f", figures[i]);
    }
    std::printf(last ? "]" : "], ");
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument the run does 100 pastes. A non-numeric argument gives 0 from atoi, which
    // the check below rejects.
    const int pastes = argc > 1 ? std::atoi(argv[1]) : 100;
    if (!gtk_init_check(&argc, &argv) || pastes < 1) {
        std::fprintf(stderr, "usage: paste_keys_bench PASTES (on an X display)\n");
        return 2;
    }
    TimedClipboard clipboard(velmora::linux_shell::make_gtk_clipboard());
    TimedKeyboard keyboard(
        velmora::linux_shell::make_xtest_keyboard(gdk_display_get_name(gdk_display_get_default())));
    // Permit used -> saved, -> written, -> last key.
    std::vector<double> saving;
    std::vector<double> writing;
    std::vector<double> taken;
    std::vector<double> whole;
    std::vector<double> growth;
    std::optional<std::string> failure;
    // The pastes run on a worker thread while the main thread stays in gtk_main, so the GTK main
    // loop keeps running. The worker fills the vectors and failure by reference; the main thread
    // reads them only after join.
    std::thread worker([&] {
        velmora::PasteGate gate;
        const auto& clock = velmora::system_clock();
        for (int i = 0; i < pastes && !failure; ++i) {
            gate.arm(clock);
            auto permit = gate.permit(clock);
            // Each paste first arms the gate, takes a permit and authorizes it for the same text
            // that is pasted. A refusal ends the run with nothing printed.
            if (!permit || !gate.authorize_permit(clock, "benchmark text", *permit)) {
                failure = "the gate refused";
                break;
            }
            // The peak is reset and RSS read just before the paste. Growth is then the peak after
            // minus RSS before, e.g. a peak of 40512 over 40000 gives 512 KiB.
            reset_peak();
            const long resident = status_kib("VmRSS");
            const auto used = std::chrono::steady_clock::now();
            auto pasted = velmora::native_paste::paste_via_clipboard(clipboard, keyboard, clock,
                                                                     "benchmark text", {});
            // whole and growth are recorded before the result is checked. On failure the loop
            // stops and main prints only the error.
            whole.push_back(milliseconds(used, std::chrono::steady_clock::now()));
            growth.push_back(static_cast<double>(status_kib("VmHWM") - resident));
            if (!pasted) {
                failure = pasted.error().message;
                break;
            }
            saving.push_back(milliseconds(used, clipboard.saved));
            writing.push_back(milliseconds(used, clipboard.written));
            taken.push_back(milliseconds(used, keyboard.last_key));
        }
        // Posted whether the loop finished or failed, so gtk_main always returns and the join
        // below can complete.
        velmora::linux_shell::post_to_main_loop([] { gtk_main_quit(); });
    });
    gtk_main();
    worker.join();
    if (failure) {
        std::fprintf(stderr, "paste_keys_bench: %s\n", failure->c_str());
        return 1;
    }
    std::printf("{");
    print_figures("taken_ms", taken, false);
    print_figures("saved_ms", saving, false);
    print_figures("written_ms", writing, false);
    print_figures("whole_ms", whole, false);
    print_figures("growth_kib", growth, true);
    std::printf("}\n");
    return 0;
}
