// Reads and writes the main webview's cookie store through the shell's cookie
// service, for the tests to compare with what the stand-in saw.
//
//   cookies_probe PAGE_URL NEXT_URL
//
// Opens PAGE_URL in the window "main". Once it has loaded, prints the cookies
// the store holds for PAGE_URL as "cookies JSON", stores the cookie "written"
// (HttpOnly, Secure, Max-Age 60, the path of NEXT_URL, the host PAGE_URL names)
// and prints "written" or "not written: ERROR", navigates to NEXT_URL, prints
// "unknown webview: ERROR" for a label no webview has, then "done".

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "linux/gtk.application.hpp"
#include "shell/cookies.hpp"
#include "support/runtime.hpp"

namespace velmora {
namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string host_of(const std::string& url) {
    auto start = url.find("://") + 3;
    return url.substr(start, url.find('/', start) - start);
}

std::string path_of(const std::string& url) {
    auto path = url.substr(url.find('/', url.find("://") + 3));
    return path.substr(0, path.find('?'));
}

void exercise(shell::App& app, const std::string& page_url, const std::string& next_url) {
    auto& cookies = *shell::service_of<shell::Cookies>(app);
    auto read = cookies.cookies_for("main", page_url);
    if (!read) {
        say("not read: " + read.error());
    } else {
        auto listed = nlohmann::json::array();
        for (const auto& cookie : *read) {
            listed.push_back({{"name", cookie.name},
                              {"value", cookie.value},
                              {"http_only", cookie.http_only},
                              {"secure", cookie.secure}});
        }
        say("cookies " + listed.dump());
    }
    auto written = cookies.set_cookie(
        "main", shell::Cookie{"written", "v1", host_of(next_url), path_of(next_url),
                              std::chrono::seconds(60), true, true});
    say(written ? std::string("written") : "not written: " + written.error());
    if (auto navigated = app.window("main")->webview().navigate(next_url); !navigated) {
        say("not navigated: " + navigated.error());
    }
    auto unknown = cookies.cookies_for("nowhere", page_url);
    say(unknown ? std::string("unknown webview answered") : "unknown webview: " + unknown.error());
    say("done");
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc != 3) {
        std::fprintf(stderr, "usage: cookies_probe PAGE_URL NEXT_URL\n");
        return 2;
    }
    const std::string page_url = argv[1];
    const std::string next_url = argv[2];
    shell::AppSpec spec;
    spec.application_id = "velmora.cookies-probe";
    bool exercised = false;
    spec.setup = [&](shell::App& app) -> shell::Result {
        shell::WindowSpec window;
        window.label = "main";
        window.url = page_url;
        window.page_load = [&app, &exercised, page_url, next_url](
                               shell::Webview&, shell::LoadPhase phase, std::string_view) {
            if (phase != shell::LoadPhase::finished || std::exchange(exercised, true)) {
                return;
            }
            app.runtime().spawn_blocking(
                [&app, page_url, next_url] { exercise(app, page_url, next_url); });
        };
        auto made = app.create_window(std::move(window));
        if (!made) {
            return tl::unexpected(made.error());
        }
        return {};
    };
    auto application = linux_shell::build_application(std::move(spec), 1, argv);
    if (!application) {
        std::fprintf(stderr, "cannot start: %s\n", application.error().c_str());
        return 1;
    }
    return (*application)->run();
}
