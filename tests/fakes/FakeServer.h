#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/TestAuthority.h"

namespace quillory {
struct Config;
}

namespace quillory::fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the fake received it.
struct FakeRequest {
    std::string method;
    std::string path;    // decoded path, without the query
    std::string target;  // the request target exactly as sent ("/a%20b?x=1")
    std::string query;   // the raw text after "?", "" when there is none
    std::multimap<std::string, std::string> params;  // the decoded query parameters
    HeaderList headers;                              // names as the client spelled them
    std::string body;
    // The client's port: requests that came over one connection share it.
    int remotePort = 0;

    // Case-insensitive; the first value.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> param(std::string_view name) const;
    // The Host header without a port: which of the server's names the client asked for.
    std::string host() const;
    // The body parsed as JSON; throws nlohmann::json::parse_error when it is not JSON.
    nlohmann::json json() const;
};

// Where held responses wait. FakeServer::release() lets go of everything held at that moment;
// stopping the server closes the gate, which lets go of everything for good.
class Gate {
  public:
    // Blocks until released, until `limit` has passed, or until the gate closes. Returns false
    // only when the gate closed (the server is stopping: the behaviour should give up).
    bool hold(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    void release();
    void close();
    // Blocks until at least `count` holds wait at the same time; false after `limit`.
    bool waitForHeld(std::size_t count, std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;  // guarded by mutex_
    std::size_t holding_ = 0;       // guarded by mutex_
    bool closed_ = false;           // guarded by mutex_
};

// One request being answered by a behaviour, on one of the server's threads.
struct Exchange {
    const FakeRequest& request;
    httplib::Response& response;
    // For behaviours that hold, also from inside content providers (copy the pointer).
    std::shared_ptr<Gate> gate;

    void reply(int status, std::string body, std::string contentType = "text/plain",
               const HeaderList& headers = {});
    void replyJson(const nlohmann::json& body, int status = 200);
    bool hold(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        return gate->hold(limit);
    }
};

using Behaviour = std::function<void(Exchange&)>;

// An HTTPS server on 127.0.0.1 with an ephemeral port and a certificate for `hosts` from
// `authority`, running inside the test process. A client reaches it by a host's real name
// through Config::connectTo ("host:443:127.0.0.1:PORT") with the authority trusted through
// Config::extraCA: applyTo(config) sets both. It serves from construction (connections made
// before its thread accepts wait in the listen queue) until stop() or destruction.
//
// Behaviours run on the server's threads; routes may be added at any time.
// Unrouted requests get 404. Every request is recorded before it is answered.
class FakeServer {
  public:
    explicit FakeServer(std::vector<std::string> hosts = {"localhost"},
                        TestAuthority& authority = TestAuthority::shared());
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // `method` is "GET", "POST", … or "*" for any; `path` is matched exactly (no query).
    // The first matching route wins.
    FakeServer& on(std::string method, std::string path, Behaviour behaviour);
    // The same for every path that begins with `prefix` ("/v3/files/" for "/v3/files/<id>").
    FakeServer& onPrefix(std::string method, std::string prefix, Behaviour behaviour);
    // The behaviour for requests no route matches.
    FakeServer& otherwise(Behaviour behaviour);

    int port() const { return port_; }
    const std::vector<std::string>& hosts() const { return hosts_; }
    // "https://<first host><pathAndQuery>" / "https://<host><pathAndQuery>".
    std::string url(std::string_view pathAndQuery) const;
    std::string urlOn(std::string_view host, std::string_view pathAndQuery) const;
    // One "host:443:127.0.0.1:PORT" rule per host.
    std::vector<std::string> connectTo() const;
    // Trusts this server's authority and adds its connect-to rules.
    void applyTo(Config& config) const;

    std::vector<FakeRequest> requests() const;
    std::size_t requestCount() const;
    // Blocks until `count` requests have arrived; false after `limit`.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Blocks until `count` responses are held at the same time; false after `limit`.
    bool waitForHeld(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Lets every held response go on.
    void release() const { gate_->release(); }
    // Lets held responses give up, stops accepting and waits for the server's threads.
    // Idempotent.
    void stop();

  private:
    struct Route {
        std::string method;
        std::string path;
        Behaviour behaviour;
        bool prefix = false;  // `path` begins the paths it matches
    };

    void dispatch(const httplib::Request& request, httplib::Response& response);

    std::vector<std::string> hosts_;
    std::filesystem::path authorityFile_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread listener_;
    std::atomic<bool> listenerDone_{false};
    std::atomic<bool> stopped_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Route> routes_;          // guarded by mutex_
    Behaviour fallback_;                 // guarded by mutex_
    std::vector<FakeRequest> requests_;  // guarded by mutex_
};

// --- ready behaviours -------------------------------------------------------------------------

// A complete answer with a declared length.
Behaviour answer(int status, std::string body, std::string contentType = "text/plain",
                 HeaderList headers = {});
Behaviour answerJson(nlohmann::json body, int status = 200);
// A 3xx with Location and a body of its own.
Behaviour redirect(std::string location, int status = 302, std::string body = "Moved");
// Holds the response until FakeServer::release(), then behaves as `then`. When the server
// stops first, answers 503.
Behaviour stall(Behaviour then);
// The same, but goes on by itself after `delay`.
Behaviour stallFor(std::chrono::milliseconds delay, Behaviour then);
// The n-th request (from 0) gets steps[n]; requests after the last step get the last step.
Behaviour sequence(std::vector<Behaviour> steps);
// 401 with `body` for the first request, `then` for every later one.
Behaviour unauthorizedOnce(
    Behaviour then, std::string body = R"({"error":{"code":401,"message":"UNAUTHENTICATED"}})");
// Declares `declared` bytes with Content-Length and sends `body` whatever its size: more than
// declared, or fewer (then the connection is cut where the body ends).
Behaviour declareLength(std::uint64_t declared, std::string body,
                        std::string contentType = "application/octet-stream");
// Declares `declared` bytes, sends `sent` (shorter) and cuts the connection.
Behaviour cutMidBody(std::uint64_t declared, std::string sent,
                     std::string contentType = "application/octet-stream");
// 200 with a chunked body: no declared length.
Behaviour chunked(std::string body, std::string contentType = "application/octet-stream",
                  std::size_t chunkSize = 4096);

enum class Framing { contentLength, chunked };
// 200 that sends body[0, holdAt), holds until FakeServer::release(), then sends the rest.
// When the server stops first, the connection is cut.
Behaviour holdMidBody(std::string body, std::size_t holdAt,
                      Framing framing = Framing::contentLength,
                      std::string contentType = "application/octet-stream");

}  // namespace quillory::fakes
