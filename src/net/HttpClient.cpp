/*
 * Sends HTTPS requests through libcurl, one easy handle per send() driven by a multi transfer,
 * with helpers that check headers, parse status lines and lengths, and resolve hosts for peer
 * checks. send() configures the handle and points the header, body, progress and socket callbacks
 * at an Exchange on its own stack. It then alternates curl_multi_perform and curl_multi_poll until
 * the transfer ends, failing with a timeout when the Exchange reports too long without progress.
 * The Exchange collects the final head, runs onHead and the size checks once, and routes body
 * bytes to memory or to a BodyFile with an optional digest. An exception inside a callback is
 * stored in the Exchange while the callback makes libcurl stop; after the loop send() rethrows it
 * before reporting libcurl's own result.
 */
#include "net/HttpClient.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "core/Config.h"
#include "core/Digest.h"
#include "net/internal/BodyFile.h"
#include "net/internal/CurlHandles.h"
#include "net/internal/ExtraAuthorities.h"
#include "net/internal/TrustStore.h"

namespace quillory {

namespace {

using Clock = std::chrono::steady_clock;

// Prefers the handle's error buffer when it holds text, since it is usually more specific than the
// generic wording for the code; trailing CR/LF are stripped so the message stays one line.
[[noreturn]] void throwCurl(CURLcode code, const char* errorText = nullptr) {
    std::string message = errorText != nullptr && errorText[0] != '\0'
                              ? std::string(errorText)
                              : std::string(curl_easy_strerror(code));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    throw platformError("libcurl", std::move(message), static_cast<int>(code));
}

[[noreturn]] void throwMulti(CURLMcode code) {
    throw platformError("libcurl", curl_multi_strerror(code), static_cast<int>(code));
}

// Every option failure becomes an exception, so an option the linked libcurl rejects stops send()
// instead of being silently ignored.
template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) {
        throwCurl(code);
    }
}

// call_once makes curl_global_init run once per process; its result is kept so that every later
// client rethrows the same failure instead of retrying.
void initialiseLibcurl() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) {
        throwCurl(result);
    }
}

// --- text helpers -----------------------------------------------------------------------------

char lower(char c) {
    // ASCII only and independent of locale; bytes outside A–Z pass unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive for ASCII letters only, e.g. "content-type" equals "Content-Type", while
// non-ASCII bytes must match exactly.
bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The token characters allowed in an HTTP field name.
bool isTokenCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header lines are handed to libcurl verbatim, so a line break in a name or value would let
// the caller's data write further headers.
void checkHeader(const HttpHeader& header) {
    // An empty name fails too; the three-byte view makes NUL part of the searched set, which a
    // plain literal would end at.
    const bool nameOk = !header.name.empty() &&
                        std::all_of(header.name.begin(), header.name.end(), isTokenCharacter);
    const bool valueOk =
        header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (!nameOk || !valueOk) {
        throw platformError("libcurl",
                            std::string(curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT)) +
                                " (header \"" + header.name + "\")",
                            CURLE_BAD_FUNCTION_ARGUMENT);
    }
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const HttpHeader& header) { return sameLetters(header.name, name); });
}

std::optional<int> statusOf(std::string_view statusLine) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    const auto space = statusLine.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = statusLine.substr(space + 1);
    int status = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (error != std::errc() || end - rest.data() != 3) {
        return std::nullopt;
    }
    return status;
}

// "Text/HTML; charset=utf-8" becomes "text/html"; an empty header gives an empty string.
std::string mimeTypeOf(std::string_view contentType) {
    std::string mime(trim(contentType.substr(0, contentType.find(';'))));
    std::transform(mime.begin(), mime.end(), mime.begin(), lower);
    return mime;
}

// Only a value made entirely of digits after trimming counts: " 42 " gives 42, "42abc", "", "-1"
// or a number beyond 64 bits give nullopt.
std::optional<std::uint64_t> lengthOf(std::string_view text) {
    text = trim(text);
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return length;
}

const char* methodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::get:
            return "GET";
        case HttpMethod::post:
            return "POST";
        case HttpMethod::put:
            return "PUT";
        case HttpMethod::patch:
            return "PATCH";
        case HttpMethod::delete_:
            return "DELETE";
    }
    // Reached only for a value outside the enumerators.
    return "GET";
}

// The proxy libcurl would take from the environment for an https transfer, if any.
std::optional<std::string> environmentProxy() {
    // The first non-empty variable wins, in this order, lower-case spelling before upper.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return std::string(value);
        }
    }
    return std::nullopt;
}

// Resolves the host of `url` as libcurl reads it and checks every address; throws
// AddressRefused when one fails, and libcurl's resolve error when there is none.
void checkResolvedPeers(const std::string& url,
                        const std::function<bool(const sockaddr*)>& accept) {
    // libcurl's own URL parser is used so the host judged here is the one libcurl will contact; a
    // URL it cannot split fails as malformed.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        throwCurl(CURLE_URL_MALFORMAT);
    }
    std::string name(host);
    curl_free(host);
    // An IPv6 literal comes back bracketed, e.g. "[::1]", and getaddrinfo needs it bare.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    // Asking for stream sockets only keeps getaddrinfo from listing each address once per socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), "443", &hints, &found) != 0 || found == nullptr) {
        throwCurl(CURLE_COULDNT_RESOLVE_HOST);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    // Every resolved address must pass; a single refused one fails the whole request before any
    // connection is made.
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (!accept(entry->ai_addr)) {
            throw HttpClient::AddressRefused();
        }
    }
}

// --- one exchange -----------------------------------------------------------------------------

// What the libcurl callbacks of one send() share. The callbacks run on the sending thread,
// inside curl_multi_perform.
class Exchange {
  public:
    // Progress time starts at construction, so the idle timeout also covers connecting.
    explicit Exchange(const HttpRequest& request)
        : request_(request), lastProgress_(Clock::now()) {}

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count,
                                void* self) noexcept {
        return static_cast<Exchange*>(self)->guarded(
            [&](Exchange& exchange) { exchange.header(std::string_view(data, size * count)); },
            size * count);
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count,
                              void* self) noexcept {
        return static_cast<Exchange*>(self)->guarded(
            [&](Exchange& exchange) { exchange.bodyBytes(data, size * count); }, size * count);
    }

    // Returning non-zero aborts the transfer; only upload bytes count as progress here, since
    // received bytes refresh the clock in guarded().
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                          curl_off_t uploaded) noexcept {
        auto& exchange = *static_cast<Exchange*>(self);
        if (exchange.request_.stop.stop_requested()) {
            exchange.stopped_ = Stop::cancelled;
            return 1;
        }
        if (uploaded != exchange.uploaded_) {
            exchange.uploaded_ = uploaded;
            exchange.lastProgress_ = Clock::now();
        }
        return 0;
    }

    // Opens the socket of each connection libcurl makes, after asking the request's acceptPeer.
    static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) noexcept {
        // Returning CURL_SOCKET_BAD makes libcurl fail that connection attempt; the flag lets
        // send() report AddressRefused instead of libcurl's connect error.
        auto& exchange = *static_cast<Exchange*>(self);
        bool accepted = false;
        try {
            accepted = exchange.request_.acceptPeer(&address->addr);
        } catch (...) {
            accepted = false;  // the edge of a C callback: a failing judge refuses
        }
        if (!accepted) {
            exchange.peerRefused_ = true;
            return CURL_SOCKET_BAD;
        }
        return ::socket(address->family, address->socktype, address->protocol);
    }

    bool peerRefused() const { return peerRefused_; }

    // Time since the last header or body bytes, or since the uploaded count last changed.
    Clock::duration idle() const { return Clock::now() - lastProgress_; }

    // Turns the way a callback stopped the transfer into the caller's error.
    void rethrowStop() const {
        switch (stopped_) {
            case Stop::none:
                return;
            case Stop::cancelled:
                throw HttpClient::Cancelled();
            case Stop::tooLarge:
                throw HttpClient::BodyTooLarge();
            case Stop::failed:
                std::rethrow_exception(failure_);
        }
    }

    // A head that never reached completeHead (no body bytes seen) gets its MIME type, length,
    // onHead call and, with saveTo, its file here, so a bodyless response still produces an empty
    // saved file.
    HttpResponse finish() {
        if (!headComplete_) {
            completeHead();
        }
        file_.finish();
        if (digest_) {
            response_.sha256 = digest_->finishHex();
        }
        return std::move(response_);
    }

  private:
    enum class Stop { none, cancelled, tooLarge, failed };

    // Each callback counts as progress; returning `size` tells libcurl the bytes were consumed.
    template <typename Step>
    std::size_t guarded(Step step, std::size_t size) noexcept {
        lastProgress_ = Clock::now();
        try {
            step(*this);
            return size;
        } catch (const HttpClient::BodyTooLarge&) {
            stopped_ = Stop::tooLarge;
        } catch (...) {
            // The edge of a C callback: keep the error for send() to rethrow.
            stopped_ = Stop::failed;
            failure_ = std::current_exception();
        }
        // Returning 0 for a zero-byte call would read as success, so 1 is returned instead to
        // still force the stop.
        return size == 0 ? 1 : 0;  // any other count makes libcurl stop with a write error
    }

    // Each status line clears the collected headers, so after interim 1xx heads only the final
    // head remains; a blank line completes the head unless the status is 1xx, and an unparsable
    // status 0 completes it too.
    void header(std::string_view line) {
        if (headComplete_) {
            return;  // trailers of a chunked body
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.starts_with("HTTP/")) {
            response_.status = statusOf(line).value_or(0);
            response_.headers.clear();
        } else if (line.empty()) {
            if (response_.status < 100 || response_.status >= 200) {
                completeHead();
            }
        } else if ((line.front() == ' ' || line.front() == '\t') && !response_.headers.empty()) {
            // A folded continuation line joins the previous value with one space; a line without a
            // colon is dropped.
            response_.headers.back().value += ' ';
            response_.headers.back().value += trim(line);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            response_.headers.push_back(HttpHeader{std::string(trim(line.substr(0, colon))),
                                                   std::string(trim(line.substr(colon + 1)))});
        }
    }

    // The flag is set first so a throw from onHead or the cap check never leads to a second run
    // from bodyBytes() or finish().
    void completeHead() {
        headComplete_ = true;
        response_.mimeType = mimeTypeOf(response_.header("Content-Type").value_or(""));
        const auto length = response_.header("Content-Length");
        // Content-Length is ignored when Transfer-Encoding is present, leaving declaredLength
        // empty.
        if (length && !response_.header("Transfer-Encoding")) {
            response_.declaredLength = lengthOf(*length);
        }
        // onHead runs before the cap check and before the file is opened, so a head it rejects
        // leaves no file behind.
        if (request_.onHead) {
            request_.onHead(response_);
        }
        const auto& cap = request_.maxBodyBytes;
        if (cap && response_.declaredLength && *response_.declaredLength > *cap) {
            throw HttpClient::BodyTooLarge();
        }
        if (request_.saveTo) {
            file_.open(*request_.saveTo, request_.durable);
            if (request_.sha256) {
                digest_.emplace(Digest::Algorithm::sha256);
            }
        } else if (response_.declaredLength) {
            // Only a length the caller bounded, or a modest one, is trusted for reserving.
            constexpr std::uint64_t modest = 16u << 20;
            // 16u << 20 is 16 MiB: a declared 100 MiB with no cap reserves 16 MiB, while a cap of
            // 1 MiB and a declared 500 KiB reserve 500 KiB.
            response_.body.reserve(std::min(*response_.declaredLength, cap.value_or(modest)));
        }
    }

    void bodyBytes(const char* data, std::size_t size) {
        if (!headComplete_) {
            completeHead();
        }
        const auto& cap = request_.maxBodyBytes;
        // Checked before counting or writing: with a cap of 1000, 900 bytes received and a
        // 200-byte chunk, 1100 exceeds the cap and none of the chunk is stored.
        if (cap && received_ + size > *cap) {
            throw HttpClient::BodyTooLarge();
        }
        received_ += size;
        if (request_.saveTo) {
            file_.write(data, size);
            if (digest_) {
                digest_->update(std::string_view(data, size));
            }
        } else {
            response_.body.append(data, size);
        }
    }

    // Bound to the caller's request, which send() keeps alive for the whole exchange.
    const HttpRequest& request_;
    HttpResponse response_;
    detail::BodyFile file_;
    std::optional<Digest> digest_;  // of the saved body, when the request asked for it
    bool headComplete_ = false;
    std::uint64_t received_ = 0;
    curl_off_t uploaded_ = 0;
    Clock::time_point lastProgress_;
    Stop stopped_ = Stop::none;
    std::exception_ptr failure_;
    bool peerRefused_ = false;
};

}  // namespace

// --- public -----------------------------------------------------------------------------------

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    // The first match in arrival order wins when a name repeats.
    for (const auto& entry : headers) {
        if (sameLetters(entry.name, name)) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// Each of these errors reuses the CURLcode libcurl would give for the same condition, so a caller
// that checks codes sees familiar values.
HttpClient::BodyTooLarge::BodyTooLarge()
    : HostError("libcurl", CURLE_FILESIZE_EXCEEDED, curl_easy_strerror(CURLE_FILESIZE_EXCEEDED)) {}

HttpClient::Cancelled::Cancelled()
    : HostError("libcurl", CURLE_ABORTED_BY_CALLBACK,
                curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK)) {}

HttpClient::AddressRefused::AddressRefused()
    : HostError("libcurl", CURLE_COULDNT_CONNECT,
                "Couldn't connect to server: the address is not on the public internet") {}

// libcurl is initialised before any handle exists; the extra CA file is parsed once here and the
// trust store is shared by every send().
HttpClient::HttpClient(const Config& config, Connections connections)
    : connectTo_(config.connectTo) {
    initialiseLibcurl();
    if (connections == Connections::kept) {
        pool_ = std::make_unique<detail::MultiPool>();
    }
    std::shared_ptr<const detail::ExtraAuthorities> extra;
    if (config.extraCA) {
        extra = std::make_shared<const detail::ExtraAuthorities>(*config.extraCA);
    }
    trust_ = std::make_shared<detail::TrustStore>(std::move(extra));
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request) const {
    // A stop already requested fails before any handle or connection is made.
    if (request.stop.stop_requested()) {
        throw Cancelled();
    }
    // All headers are checked before anything is sent, so one bad header fails the request with
    // nothing on the wire.
    for (const auto& header : request.headers) {
        checkHeader(header);
    }

    // Everything libcurl points into is declared before the handle, so it outlives it.
    char errorText[CURL_ERROR_SIZE] = {};
    Exchange exchange(request);
    detail::StringList connectTo;
    detail::StringList headers;
    detail::EasyHandle handle(curl_easy_init());
    if (!handle) {
        throwCurl(CURLE_FAILED_INIT);
    }
    CURL* easy = handle.get();

    set(easy, CURLOPT_ERRORBUFFER, errorText);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_URL, request.url.c_str());
    set(easy, CURLOPT_PROTOCOLS_STR, "https");
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    set(easy, CURLOPT_HEADERDATA, &exchange);
    set(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    set(easy, CURLOPT_WRITEDATA, &exchange);
    set(easy, CURLOPT_NOPROGRESS, 0L);
    set(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    set(easy, CURLOPT_XFERINFODATA, &exchange);
    // The client's own store of authorities replaces the one libcurl would read from disk for
    // every connection.
    set(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::TrustStore::install);
    set(easy, CURLOPT_SSL_CTX_DATA, trust_.get());

    // Without acceptPeer no proxy option is set and libcurl handles proxy variables itself; the
    // empty proxy in the other branch turns that off, so the socket hook sees the real peer.
    if (request.acceptPeer) {
        if (const auto proxy = environmentProxy()) {
            // The connection goes to the proxy, which resolves the host itself: judge the
            // host's addresses here, and name the proxy explicitly so that no_proxy cannot turn
            // this into a direct connection nobody judged.
            checkResolvedPeers(request.url, request.acceptPeer);
            set(easy, CURLOPT_PROXY, proxy->c_str());
            set(easy, CURLOPT_NOPROXY, "");
        } else {
            set(easy, CURLOPT_PROXY, "");
            set(easy, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
            set(easy, CURLOPT_OPENSOCKETDATA, &exchange);
        }
    }

    // Config's rules are applied to every request this client sends.
    for (const auto& rule : connectTo_) {
        connectTo.append(rule);
    }
    if (!connectTo.empty()) {
        set(easy, CURLOPT_CONNECT_TO, connectTo.get());
    }

    // bodyView wins when non-empty; either buffer must stay valid until the loop below ends.
    const std::string_view payload =
        request.bodyView.empty() ? std::string_view(request.body) : request.bodyView;
    // POST, PUT and PATCH always send a body, even an empty one with length 0; GET and DELETE send
    // one only when the payload is non-empty.
    const bool sendsBody = !payload.empty() || request.method == HttpMethod::post ||
                           request.method == HttpMethod::put || request.method == HttpMethod::patch;
    if (sendsBody) {
        // libcurl reads the bytes where they are.
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        set(easy, CURLOPT_POSTFIELDS, payload.data());
    } else {
        set(easy, CURLOPT_HTTPGET, 1L);
    }
    // POSTFIELDS alone makes libcurl send POST and HTTPGET makes it send GET; every other case,
    // such as DELETE or a GET with a body, names its method explicitly.
    if (request.method != HttpMethod::post && (request.method != HttpMethod::get || sendsBody)) {
        set(easy, CURLOPT_CUSTOMREQUEST, methodName(request.method));
    }

    for (const auto& header : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        headers.append(header.value.empty() ? header.name + ";"
                                            : header.name + ": " + header.value);
    }
    // Nothing the caller did not ask for: no form content type for bodies, no 100-continue
    // round trip.
    if (sendsBody && !hasHeader(request.headers, "Content-Type")) {
        headers.append("Content-Type:");
    }
    if (!hasHeader(request.headers, "Expect")) {
        headers.append("Expect:");
    }
    set(easy, CURLOPT_HTTPHEADER, headers.get());

    // A request that judges its peer never borrows: a kept connection was judged, if at all,
    // by whichever request opened it.
    detail::MultiTransfer transfer(easy, request.acceptPeer ? nullptr : pool_.get());
    // Wakes a pending curl_multi_poll so a stop request does not wait out the poll interval;
    // declared after the transfer, it is removed before the transfer is destroyed.
    const std::stop_callback wake(request.stop, [&transfer] { curl_multi_wakeup(transfer.get()); });
    for (;;) {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(transfer.get(), &running); code != CURLM_OK) {
            throwMulti(code);
        }
        if (running == 0) {
            break;
        }
        // Checked after each perform step so a stop that arrives between polls ends the loop.
        if (request.stop.stop_requested()) {
            throw Cancelled();
        }
        const auto idle = exchange.idle();
        if (idle >= request.timeout) {
            throwCurl(CURLE_OPERATION_TIMEDOUT);
        }
        // Rounded up and clamped to 1–1000 ms: with a 60 s timeout and 59.5 s idle the poll waits
        // 500 ms; with 10 s idle it waits only 1000 ms and then checks stop and idleness again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(request.timeout - idle);
        const int wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 1000));
        if (const CURLMcode code = curl_multi_poll(transfer.get(), nullptr, 0, wait, nullptr);
            code != CURLM_OK) {
            throwMulti(code);
        }
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    // Drains every queued message; the result of the last finished one is kept.
    while (const CURLMsg* message = curl_multi_info_read(transfer.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
        }
    }
    exchange.rethrowStop();
    if (result != CURLE_OK) {
        // A refused peer is reported only when the transfer actually failed; otherwise libcurl's
        // error buffer supplies the detail.
        if (exchange.peerRefused()) {
            throw AddressRefused();
        }
        throwCurl(result, errorText);
    }
    // Only reached when neither a callback nor libcurl stopped the transfer.
    return exchange.finish();
}

}  // namespace quillory
