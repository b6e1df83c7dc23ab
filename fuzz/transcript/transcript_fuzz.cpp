// The service's answer for a transcript, fetched as the paste does it. The first byte
// picks the size of the pieces the body arrives in; the rest is the body.
// Checked: a body over the limit is refused however it arrives; otherwise the answer is
// the verification of the JSON reader's value, and JSON text holds no raw NUL; accepted
// text is UTF-8 within the paste limit, and normalising it again changes nothing; every
// refusal is one of the fixed texts.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/paste/paste_gate.hpp"
#include "core/paste/transcript_fetch.hpp"
#include "core/window/main_window.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_cookies.hpp"
#include "fakes/fake_https.hpp"
#include "property.hpp"
#include "support/text.hpp"

namespace {

using velmora::fuzz::require;
using Json = nlohmann::json;

constexpr char job[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// 2024-01-01T00:00:00Z; the answer is read a minute later.
constexpr std::chrono::system_clock::time_point armed{std::chrono::seconds(1'704'067'200)};
constexpr std::chrono::system_clock::time_point read_at = armed + std::chrono::seconds(60);

constexpr std::array<std::size_t, 4> piece_sizes{1, 1000, 64'000, 200'000};

bool is_fixed_refusal(const std::string& error) {
    static constexpr std::array<std::string_view, 7> refusals{
        "dictation response too large",
        "invalid dictation response",
        "dictation is not a completed server result",
        "dictation timestamp unavailable",
        "dictation does not belong to this native recording",
        "dictation has no text",
        "dictation is too long",
    };
    for (auto refusal : refusals) {
        if (error == refusal) {
            return true;
        }
    }
    return false;
}

tl::expected<std::string, std::string> fetched(std::string body, std::size_t piece) {
    velmora::testing::FakeApp app;
    velmora::shell::WindowSpec spec;
    spec.label = velmora::main_window::label;
    require(app.create_window(spec).has_value(), "the main window opens");
    auto cookies = std::make_shared<velmora::testing::FakeCookies>();
    velmora::shell::Cookie session;
    session.name = "access_token";
    session.value = "s3cret";
    session.http_only = true;
    cookies->stores[velmora::main_window::label] = {session};
    auto https = std::make_shared<velmora::testing::FakeHttps>();
    https->piece_size = piece;
    https->answer = [body = std::move(body)](const velmora::shell::HttpsRequest&) {
        return velmora::shell::HttpsResponse{200, body};
    };
    app.fake_clock.set_wall(read_at);
    return velmora::transcript::fetch({app, app.clock(), *cookies, *https}, job, armed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto result = fetched(body, piece_sizes[data[0] % piece_sizes.size()]);
    if (!result) {
        require(is_fixed_refusal(result.error()), "a refusal is one of the fixed texts");
    }
    if (body.size() > velmora::transcript::body_limit) {
        require(!result && result.error() == "dictation response too large",
                "a body over the limit is refused");
        return 0;
    }
    const auto answer = body.find('\0') == std::string::npos ? Json::parse(body, nullptr, false)
                                                             : Json(Json::value_t::discarded);
    if (answer.is_discarded()) {
        require(!result && result.error() == "invalid dictation response",
                "a body that is no JSON text is refused as such");
        return 0;
    }
    require(result == velmora::transcript::verified_text(answer, job, armed, read_at),
            "the answer is the verification of the body's value");
    if (!result) {
        return 0;
    }
    const auto characters = velmora::count_scalar_values(*result);
    require(characters && *characters <= velmora::paste_limits::max_characters,
            "accepted text is UTF-8 within the paste limit");
    const auto refusal = velmora::paste_text_refusal(*result);
    require(!refusal || *refusal != "text is too long to paste",
            "the paste gate never finds accepted text too long");
    require(velmora::transcript::normalise(*result) == *result, "normalising is idempotent");
    return 0;
}
