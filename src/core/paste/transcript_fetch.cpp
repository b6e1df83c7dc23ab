/*
 * Fetches a finished dictation's transcript from the app origin and accepts it only after checking
 * it. fetch turns the job id into a canonical UUID, sends the main window's http-only access
 * cookie with a capped body, and hands the parsed JSON to verified_text. verified_text requires a
 * completed answer for that exact id, a creation time inside the arming window widened by
 * clock_tolerance, and text within max_characters, then returns it normalised. Every failure comes
 * back as a short message, with no retry.
 */
#include "core/paste/transcript_fetch.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/labels.hpp"
#include "core/common/origin.hpp"
#include "support/json_text.hpp"
#include "support/rfc3339.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"
#include "url/url.hpp"

namespace velmora::transcript {
namespace {

using Json = nlohmann::json;

// Yields the member only when `object` is a JSON object and the member has exactly `type`; a
// number stored where a string is wanted counts as absent, so callers need no further type checks.
const Json* member(const Json& object, const char* name, Json::value_t type) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(name);
    if (found == object.end() || found->type() != type) {
        return nullptr;
    }
    return &*found;
}

// True only for {"success": true, "data": {"id": expected_id, "status": "COMPLETED", ...}}; a
// missing or wrongly typed field, another id or any other status gives false.
bool is_completed_job(const Json& answer, std::string_view expected_id) {
    const auto* success = member(answer, "success", Json::value_t::boolean);
    if (!success || !success->get<bool>()) {
        return false;
    }
    const auto* data = member(answer, "data", Json::value_t::object);
    if (!data) {
        return false;
    }
    const auto* id = member(*data, "id", Json::value_t::string);
    const auto* status = member(*data, "status", Json::value_t::string);
    return id && id->get_ref<const std::string&>() == expected_id && status &&
           status->get_ref<const std::string&>() == "COMPLETED";
}

// Whole seconds since the Unix epoch; none before it.
std::optional<std::int64_t> unix_seconds(std::chrono::system_clock::time_point at) {
    auto since_epoch = at.time_since_epoch();
    if (since_epoch < std::chrono::system_clock::duration::zero()) {
        return std::nullopt;
    }
    // duration_cast truncates, which for the non-negative values let through is flooring: 1.9 s
    // after the epoch gives 1.
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

// Each run of spaces and tabs is written as one space, but only when a later character follows, so
// trailing blanks vanish: "a \t b" becomes "a b".
void collapse_blanks_into(std::string& out, std::string_view line) {
    bool in_blanks = false;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            in_blanks = true;
            continue;
        }
        if (in_blanks) {
            out.push_back(' ');
            in_blanks = false;
        }
        out.push_back(c);
    }
}

// A cookie with the access name that is not http-only is passed over, even when it comes first.
const shell::Cookie* first_access_cookie(const std::vector<shell::Cookie>& cookies) {
    auto found = std::find_if(cookies.begin(), cookies.end(), [](const shell::Cookie& cookie) {
        return cookie.name == access_cookie && cookie.http_only;
    });
    return found == cookies.end() ? nullptr : &*found;
}

}  // namespace

std::string transcript_url(std::string_view canonical_id) {
    std::string url(origin::app_origin());
    url += path_prefix;
    url += canonical_id;
    return url;
}

std::string normalise(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    // The `<=` makes the text after the last newline, or the whole text when there is none, a
    // final line: "a\n\n  b  c \n" gives "a\nb c", and an empty text gives an empty string.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = trim_unicode_whitespace(text.substr(start, end - start));
        if (!line.empty()) {
            if (!out.empty()) {
                out.push_back('\n');
            }
            collapse_blanks_into(out, line);
        }
        start = end + 1;
    }
    return out;
}

tl::expected<std::string, std::string> verified_text(
    const Json& answer, std::string_view expected_id,
    std::chrono::system_clock::time_point armed_wall, std::chrono::system_clock::time_point now) {
    if (!is_completed_job(answer, expected_id)) {
        return tl::unexpected(std::string("dictation is not a completed server result"));
    }
    // Indexing the const JSON is only valid because is_completed_job has already found "data" as
    // an object.
    const auto& data = answer["data"];
    const auto* created_text = member(data, "createdAt", Json::value_t::string);
    auto created = created_text ? parse_rfc3339_seconds(created_text->get_ref<const std::string&>())
                                : std::nullopt;
    if (!created) {
        return tl::unexpected(std::string("dictation timestamp unavailable"));
    }
    auto armed = unix_seconds(armed_wall);
    auto current = unix_seconds(now);
    if (!armed || !current) {
        return tl::unexpected(std::string("invalid system clock"));
    }
    // Both bounds are inclusive and widened by the tolerance: armed at 1000 s with now at 1100 s
    // accepts a createdAt from 995 to 1105.
    const auto tolerance = clock_tolerance.count();
    if (*created < *armed - tolerance || *created > *current + tolerance) {
        return tl::unexpected(std::string("dictation does not belong to this native recording"));
    }
    const auto* text = member(data, "text", Json::value_t::string);
    if (!text) {
        return tl::unexpected(std::string("dictation has no text"));
    }
    const auto& value = text->get_ref<const std::string&>();
    // Counted on the raw text before normalising, so blanks later dropped still count; exactly
    // max_characters passes.
    auto characters = count_scalar_values(value);
    if (!characters) {
        return tl::unexpected(std::string("dictation has no text"));
    }
    if (*characters > max_characters) {
        return tl::unexpected(std::string("dictation is too long"));
    }
    return normalise(value);
}

tl::expected<std::string, std::string> fetch(const Context& context, std::string_view job_id,
                                             std::chrono::system_clock::time_point armed_wall) {
    // Anything that is not a UUID is refused before any network use; the canonical form is what
    // both the URL and the id check use.
    auto id = canonical_uuid(job_id);
    if (!id) {
        return tl::unexpected(std::string("invalid dictation identifier"));
    }
    auto url = url::parse(transcript_url(*id));
    if (!url) {
        return tl::unexpected(std::string("invalid dictation endpoint"));
    }
    if (!context.windows.window(main_window::label)) {
        return tl::unexpected(std::string("main window unavailable"));
    }
    auto jar = context.cookies.cookies_for(main_window::label, std::string(url->href()));
    if (!jar) {
        return tl::unexpected(std::string("session unavailable"));
    }
    const auto* cookie = first_access_cookie(*jar);
    if (!cookie) {
        return tl::unexpected(std::string("sign in again before dictating"));
    }
    shell::HttpsClientOptions options;
    options.timeout = request_timeout;
    auto client = context.https.make_client(options);
    if (!client) {
        return tl::unexpected(std::string("secure client unavailable"));
    }
    std::string body;
    bool too_large = false;
    shell::HttpsRequest request;
    request.url = std::string(url->href());
    request.headers = {{"Cookie", std::string(access_cookie) + "=" + cookie->value}};
    // Checked before each piece is kept, so the buffer never passes the limit.
    request.body_sink = [&](std::string_view piece) -> tl::expected<void, std::string> {
        // body.size() never exceeds body_limit, so the subtraction cannot wrap: with 127,990 bytes
        // kept, a 20-byte piece exceeds the 10 left and is refused.
        if (piece.size() > body_limit - body.size()) {
            too_large = true;
            return tl::unexpected(std::string("dictation response too large"));
        }
        body.append(piece);
        return {};
    };
    auto response = (*client)->send(request);
    if (!response && response.error().kind == shell::HttpsError::Kind::request) {
        return tl::unexpected(std::string("could not verify dictation"));
    }
    // The status arrives before the body: a refusal stays a refusal, however long its body.
    const int status = response ? response->status : response.error().status;
    // A failed send with status 0 or 200 falls through to the read error below; any other code,
    // and a successful response with any code but 200, is reported as the session's refusal.
    if (status != 200 && (response || status != 0)) {
        return tl::unexpected(std::string("dictation is unavailable for this session"));
    }
    if (!response) {
        return tl::unexpected(
            std::string(too_large ? "dictation response too large" : "could not read dictation"));
    }
    auto answer = parse_json_text(body);
    if (answer.is_discarded()) {
        return tl::unexpected(std::string("invalid dictation response"));
    }
    // The wall clock is read after the body has arrived, so the upper bound of the creation window
    // covers the whole request.
    return verified_text(answer, *id, armed_wall, context.clock.wall_now());
}

}  // namespace velmora::transcript
