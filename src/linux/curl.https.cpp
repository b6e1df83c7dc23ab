/*
 * Implements the shell's HTTPS interface over libcurl's easy API. make_client initialises libcurl
 * once per process and returns a CurlClient that holds the options and a stop token shared by all
 * its requests. send makes one easy handle per request, copies the headers into a curl list, and
 * fills a Transfer that the write, progress and header callbacks share; the body either collects
 * in memory or goes to the request's sink, bounded by body_limit. After the transfer, the outcome
 * becomes a response, a body error or a request error, depending on what the callbacks recorded
 * and whether a status came back.
 */
#include "linux/curl.https.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "linux/glib.callback_guard.hpp"
#include "support/handle.hpp"

namespace velmora::linux_shell {
namespace {

using Easy = Handle<CURL, curl_easy_cleanup>;
using HeaderList = Handle<curl_slist, curl_slist_free_all>;

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
    if (url.size() < scheme.size()) {
        return false;
    }
    return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// What the write and progress callbacks share with the request that started them.
struct Transfer {
    CURL* handle;
    // References into send's frame; a Transfer never outlives the call that made it.
    const shell::HttpsRequest& request;
    const std::stop_token& stop;
    std::string body;
    // Bytes accepted so far, checked against body_limit in on_body_cb.
    std::size_t received = 0;
    // Set when the transfer was ended on purpose, to name why.
    std::string body_failure;
    bool stopped = false;
    // Set when a status-only request was ended once its headers were in.
    bool headers_in = false;
};

// 0 until a status line has been read.
long response_status(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Installed for status-only requests: ends the transfer at the blank line
// after the final (not 1xx) header block, before any of the body is read.
std::size_t on_header_cb(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // Every header line passes, and so does the blank line closing a 1xx block (status below 200);
    // returning 0 on the final blank line makes libcurl abort with a write error, which send
    // treats as success because headers_in is set.
    if ((line != "\r\n" && line != "\n") || response_status(transfer.handle) < 200) {
        return length;
    }
    transfer.headers_in = true;
    return 0;
}

std::size_t on_body_cb(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Anything other than `length` makes libcurl end the transfer.
    return guard_callback_or<std::size_t>("https body", 0, [&]() -> std::size_t {
        // Compared as limit minus received so the sum cannot overflow, since received never
        // exceeds the limit. Example: limit 100, received 90, and a 20-byte piece fails.
        if (length > transfer.request.body_limit - transfer.received) {
            transfer.body_failure =
                "the body is longer than " + std::to_string(transfer.request.body_limit) + " bytes";
            return 0;
        }
        transfer.received += length;
        const std::string_view piece(data, length);
        // With a sink the body is streamed to it and never kept, so the response body stays empty.
        if (transfer.request.body_sink) {
            if (auto stored = transfer.request.body_sink(piece); !stored) {
                transfer.body_failure = stored.error();
                return 0;
            }
        } else {
            transfer.body.append(piece);
        }
        return length;
    });
}

// libcurl calls this during the transfer; a nonzero return aborts it, and stopped records that the
// stop token caused the abort.
int on_progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.stop.stop_requested()) {
        transfer.stopped = true;
        return 1;
    }
    return 0;
}

class CurlClient final : public shell::HttpsClient {
  public:
    CurlClient(shell::HttpsClientOptions options, std::stop_token stop)
        : options_(std::move(options)), stop_(std::move(stop)) {}

    tl::expected<shell::HttpsResponse, shell::HttpsError> send(
        const shell::HttpsRequest& request) override {
        // Only the text is checked here; CURLOPT_PROTOCOLS_STR below holds libcurl itself to the
        // same limit.
        if (options_.https_only && !starts_with_scheme(request.url, "https://")) {
            return request_error("only https URLs are allowed");
        }
        Easy easy(curl_easy_init());
        if (!easy) {
            return request_error("cannot start an HTTPS request");
        }
        HeaderList headers;
        // Each header is added as "name: value"; curl_slist_append returns the grown list, so the
        // old head is released without freeing and the handle takes the result, while on failure
        // the old list stays owned and is freed.
        for (const auto& [name, value] : request.headers) {
            std::string line = name;
            line.append(": ").append(value);
            curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
            if (appended == nullptr) {
                return request_error("cannot add a request header");
            }
            (void)headers.release();
            headers.reset(appended);
        }

        CURL* handle = easy.get();
        // The body and counters start empty; the stop token is the client's, shared by all its
        // requests.
        Transfer transfer{handle, request, stop_, {}, 0, {}, false, false};
        // libcurl writes its detailed error text here, so the buffer must outlive
        // curl_easy_perform.
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR,
                         options_.https_only ? "https" : "http,https");
        // Redirects, when allowed, may only go to https, even when the client allows http for the
        // first request.
        if (options_.max_redirects > 0) {
            curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
            curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        } else {
            curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
        }
        // Both the peer certificate and the host name are verified.
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps libcurl from using signals for timeouts, which matters when requests run on
        // several threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // A zero or negative timeout becomes 1 ms, because 0 would mean no timeout to libcurl.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(1, options_.timeout.count())));
        if (options_.user_agent) {
            curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent->c_str());
        }
        if (headers) {
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        }
        // GET and HEAD send no body; any other method posts request.body, with CUSTOMREQUEST
        // renaming it for methods such as PUT. libcurl does not copy POSTFIELDS, so the body must
        // stay unchanged until perform returns.
        if (request.method == "GET") {
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        } else {
            if (request.method != "POST") {
                curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        }
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_cb);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress_cb);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        // Progress callbacks are off by default; turning them on lets on_progress_cb see a stop
        // request.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        if (request.status_only) {
            curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_cb);
            curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
        }

        const CURLcode code = curl_easy_perform(handle);
        const int status = static_cast<int>(response_status(handle));
        // A transfer ended by on_header_cb counts as success, with the final status and an empty
        // body.
        if (code == CURLE_OK || transfer.headers_in) {
            return shell::HttpsResponse{status, std::move(transfer.body)};
        }
        // A body callback's own reason wins over libcurl's generic write error.
        if (!transfer.body_failure.empty()) {
            return tl::unexpected(
                shell::HttpsError{shell::HttpsError::Kind::body, transfer.body_failure, status});
        }
        if (transfer.stopped) {
            return request_error("the program is quitting", status);
        }
        // The error buffer's text is used when libcurl filled it, as it is more specific than the
        // generic string for the code.
        std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        // A response that started but broke off mid-body was still answered.
        if (status != 0 && code != CURLE_OPERATION_TIMEDOUT) {
            return tl::unexpected(
                shell::HttpsError{shell::HttpsError::Kind::body, std::move(message), status});
        }
        // No status means nothing was answered, so this is a request error; a timeout is one too,
        // even after a status.
        return request_error(std::move(message), status);
    }

  private:
    static tl::unexpected<shell::HttpsError> request_error(std::string message, int status = 0) {
        return tl::unexpected(
            shell::HttpsError{shell::HttpsError::Kind::request, std::move(message), status});
    }

    shell::HttpsClientOptions options_;
    std::stop_token stop_;
};

class CurlHttps final : public shell::Https {
  public:
    explicit CurlHttps(std::stop_token stop) : stop_(std::move(stop)) {}

    tl::expected<std::unique_ptr<shell::HttpsClient>, std::string> make_client(
        shell::HttpsClientOptions options) override {
        // curl_global_init runs once per process under call_once and its result is kept, so if it
        // failed, every later make_client fails the same way.
        static std::once_flag initialised;
        static CURLcode init_result = CURLE_OK;
        std::call_once(initialised, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
        if (init_result != CURLE_OK) {
            return tl::unexpected(std::string("cannot start libcurl: ") +
                                  curl_easy_strerror(init_result));
        }
        // Each client gets a copy of the stop token, so one stop request stops all their
        // transfers.
        return std::make_unique<CurlClient>(std::move(options), stop_);
    }

  private:
    std::stop_token stop_;
};

}  // namespace

std::unique_ptr<shell::Https> make_curl_https(std::stop_token stop) {
    return std::make_unique<CurlHttps>(std::move(stop));
}

}  // namespace velmora::linux_shell
