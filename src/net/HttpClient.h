#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/HostError.h"

struct sockaddr;

namespace quillory {

struct Config;

namespace detail {
class TrustStore;
class MultiPool;
}

enum class HttpMethod { get, post, put, patch, delete_ };

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The status line and headers of the final response (interim 1xx answers are skipped).
struct HttpResponseHead {
    int status = 0;
    // In arrival order, names as the server spelled them, values without surrounding blanks.
    HttpHeaders headers;
    // Content-Type without its parameters, lower-cased; empty when the response has none.
    std::string mimeType;
    // The body length the response declares with Content-Length; none when it declares none
    // (chunked or close-delimited bodies).
    std::optional<std::uint64_t> declaredLength;

    // The first header called `name`, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
    // The body; empty when it was streamed to HttpRequest::saveTo.
    std::string body;
    // The lower-case hexadecimal SHA-256 of the body streamed to HttpRequest::saveTo, computed
    // as it arrived, when HttpRequest::sha256 asked for it; empty otherwise.
    std::string sha256;
};

// A body saved to a file, with the SHA-256 of the bytes written to it.
struct SavedFile {
    std::filesystem::path path;
    std::string sha256;  // lower-case hexadecimal
};

// Every member has a default, so designated initializers may name only what they need:
// client.send({.method = HttpMethod::post, .url = …, .body = …, .timeout = 25s}).
struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    // An https address; other schemes are refused by the transport.
    std::string url{};
    // Sent in this order. The client adds nothing the caller could not see here, except what
    // HTTP itself needs (Host, Content-Length) and libcurl's default "Accept: */*" when the
    // list has no Accept. Names and values must not hold line breaks.
    HttpHeaders headers{};
    // Sent as the request body when not empty (any method).
    std::string body{};
    // A body sent straight from the caller's buffer, without a copy, in place of `body` when
    // not empty. The buffer must stay unchanged until send() returns.
    std::string_view bodyView{};
    // The longest the exchange may go without progress: while connecting, while waiting for
    // the answer, or between two pieces of the body. Like a URL-loading request timeout, not a
    // deadline for the whole transfer.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // The most body bytes accepted. A response whose Content-Length declares more fails before
    // any body byte is read; a body that delivers more fails as soon as the excess arrives.
    // Both throw HttpClient::BodyTooLarge.
    std::optional<std::uint64_t> maxBodyBytes{};
    // Stream the body into this file (created or truncated with mode 0600 once the head has
    // passed `onHead`) instead of memory. When the request then fails the file is removed; a
    // file the transfer never opened is left alone.
    std::optional<std::filesystem::path> saveTo{};
    // With saveTo: also compute the SHA-256 of the saved bytes on the way (HttpResponse::sha256),
    // so that the caller need not read a large file again to check it.
    bool sha256 = false;
    // With saveTo: the caller means to keep the file and will sync it before moving it into
    // place. Its data is then synced in steps while the body still arrives, on a thread of its
    // own, which leaves little for that final sync to wait for.
    bool durable = false;
    // Called once, on the calling thread, when the final response's head is known and before
    // any body byte is read. An exception it throws stops the transfer and is rethrown from
    // send() unchanged.
    std::function<void(const HttpResponseHead&)> onHead{};
    // Stops the transfer at once when requested (HttpClient::Cancelled).
    std::stop_token stop{};
    // When set, only peers it accepts are connected to. Without a proxy it judges the address
    // of each connection as it is opened, so a second DNS answer cannot slip past. With a proxy
    // from the environment (https_proxy, all_proxy; no_proxy is then not consulted) the host is
    // resolved here first and every address must pass, and the connection goes to the proxy.
    // A refused peer fails send() with HttpClient::AddressRefused.
    std::function<bool(const sockaddr* address)> acceptPeer{};
};

// An HTTP(S) client over libcurl with the rules every service of the host relies on:
// - a redirect is never followed: a 3xx answer is the response, with its own body;
// - no cookies, no cache, no stored credentials (.netrc is ignored), no content decoding;
// - https only; the peer certificate and the host name are always verified;
// - the transport overrides of Config apply to every request: `extraCA` is trusted in addition
//   to the system's authorities, and `connectTo` rules ("host:port:address:port") say where a
//   host is really reached.
// Any status is a response; judging it is the caller's job. One client may be used from many
// threads at once: every send() has its own libcurl handles. A client made with
// Connections::kept keeps finished connections open (and their TLS sessions) for later sends,
// as a browser's session does, so frequent small requests to one service skip the handshake;
// requests with `acceptPeer` never use a kept connection.
//
// Failures of send():
// - HttpClient::BodyTooLarge when maxBodyBytes is passed (declared or delivered);
// - HttpClient::Cancelled when `stop` was requested;
// - HttpClient::AddressRefused when `acceptPeer` refused the peer;
// - whatever `onHead` throws;
// - otherwise a HostError from platformError("libcurl", <libcurl's message>, <CURLcode>),
//   for example a timeout (code 28), a refused certificate (code 60) or a connection cut
//   before the declared body arrived (code 18). A file that cannot be written fails with a
//   "file" platform error.
class HttpClient {
  public:
    class BodyTooLarge;
    class Cancelled;
    class AddressRefused;

    enum class Connections { perRequest, kept };

    // Reads the extra CA file now; throws HostError when it cannot be read or holds no
    // certificate.
    explicit HttpClient(const Config& config, Connections connections = Connections::perRequest);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse send(const HttpRequest& request) const;

  private:
    std::shared_ptr<detail::TrustStore> trust_;
    std::vector<std::string> connectTo_;
    std::unique_ptr<detail::MultiPool> pool_;  // idle multi handles; only with Connections::kept
};

// Both are HostErrors in the "libcurl" domain carrying libcurl's wording for the condition,
// so a caller that does not tell them apart still reports something sensible.
class HttpClient::BodyTooLarge : public HostError {
  public:
    BodyTooLarge();
};

class HttpClient::Cancelled : public HostError {
  public:
    Cancelled();
};

class HttpClient::AddressRefused : public HostError {
  public:
    AddressRefused();
};

}  // namespace quillory
