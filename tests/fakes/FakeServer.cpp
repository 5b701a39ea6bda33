#include "fakes/FakeServer.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/Config.h"

namespace quillory::fakes {

namespace {

// ASCII case folding byte by byte; the cast to unsigned char keeps tolower defined for bytes above
// 127.
bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// httplib files the peer's and its own address among the request headers.
bool isPseudoHeader(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

FakeRequest record(const httplib::Request& in) {
    FakeRequest request;
    request.method = in.method;
    request.path = in.path;
    request.target = in.target;
    // query keeps the raw text after the first '?' as sent, while params holds the pairs as
    // httplib parsed them.
    if (const auto mark = in.target.find('?'); mark != std::string::npos) {
        request.query = in.target.substr(mark + 1);
    }
    request.params.insert(in.params.begin(), in.params.end());
    for (const auto& [name, value] : in.headers) {
        if (!isPseudoHeader(name)) {
            request.headers.emplace_back(name, value);
        }
    }
    request.body = in.body;
    request.remotePort = in.remote_port;
    return request;
}

}  // namespace

// --- FakeRequest ------------------------------------------------------------------------------

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    // Scans in stored order, so with a repeated header the first value wins.
    for (const auto& [key, value] : headers) {
        if (sameLetters(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> FakeRequest::param(std::string_view name) const {
    const auto found = params.find(std::string(name));
    if (found == params.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string FakeRequest::host() const {
    // A missing Host yields "". "[::1]:8443" keeps "[::1]" and "api.test:443" keeps "api.test".
    // With no colon, rfind gives npos and substr(0, npos) keeps the whole value.
    const std::string value = header("Host").value_or("");
    if (value.starts_with('[')) {
        return value.substr(0, value.find(']') + 1);
    }
    return value.substr(0, value.rfind(':'));
}

nlohmann::json FakeRequest::json() const {
    // Throws nlohmann's parse_error when the body is not JSON.
    return nlohmann::json::parse(body);
}

// --- Gate -------------------------------------------------------------------------------------

bool Gate::hold(std::optional<std::chrono::milliseconds> limit) {
    // Each hold waits for the generation it started in to end. release() bumps generation_ and
    // frees every current holder at once, while requests that hold afterwards wait for the next
    // release. Returns false once the gate is closed, also when it was closed before the call. A
    // hold that times out returns true, so stallFor proceeds after its delay.
    std::unique_lock lock(mutex_);
    if (closed_) {
        return false;
    }
    const std::uint64_t generation = generation_;
    ++holding_;
    // Wakes waitForHeld callers so they see the new count.
    changed_.notify_all();
    const auto goOn = [&] {
        return closed_ || generation_ != generation;
    };
    if (limit) {
        changed_.wait_for(lock, *limit, goOn);
    } else {
        changed_.wait(lock, goOn);
    }
    --holding_;
    return !closed_;
}

void Gate::release() {
    const std::lock_guard lock(mutex_);
    // A release with nobody holding has no effect on later holders, since they capture the new
    // generation.
    ++generation_;
    changed_.notify_all();
}

void Gate::close() {
    const std::lock_guard lock(mutex_);
    // Permanent: every current and later hold returns false.
    closed_ = true;
    changed_.notify_all();
}

bool Gate::waitForHeld(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts the requests holding at this moment; a holder that was released and has left is no
    // longer counted.
    return changed_.wait_for(lock, limit, [&] { return holding_ >= count; });
}

// --- Exchange ---------------------------------------------------------------------------------

void Exchange::reply(int status, std::string body, std::string contentType,
                     const HeaderList& headers) {
    response.status = status;
    for (const auto& [name, value] : headers) {
        response.set_header(name, value);
    }
    response.set_content(std::move(body), contentType);
}

void Exchange::replyJson(const nlohmann::json& body, int status) {
    reply(status, body.dump(), "application/json");
}

// --- FakeServer -------------------------------------------------------------------------------

FakeServer::FakeServer(std::vector<std::string> hosts, TestAuthority& authority)
    : hosts_(std::move(hosts)), authorityFile_(authority.certificateFile()) {
    // The certificate names every host, so TLS verification succeeds for any of them.
    const ServerIdentity identity = authority.issue(hosts_);
    // The server context takes its own references to the certificate and the key.
    server_ = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
    if (!server_->is_valid()) {
        throw std::runtime_error("fake server: the TLS context could not be set up");
    }
    // Held responses each keep a thread; leave room for many.
    server_->new_task_queue = [] {
        // Each held request occupies a pool thread until its gate opens; beyond 32 at once, later
        // requests wait in the queue.
        return new httplib::ThreadPool(32);
    };
    server_->set_keep_alive_timeout(1);
    // As the services' front ends do: a short answer leaves at once instead of waiting, head
    // and body in separate writes, for the client's delayed acknowledgement (some 40 ms).
    server_->set_tcp_nodelay(true);
    // A behaviour that throws becomes a 500 whose body names the exception, so the test sees what
    // failed.
    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& exception) {
                what = exception.what();
            } catch (...) {
            }
            response.status = 500;
            response.set_content("fake server behaviour failed: " + what, "text/plain");
        });
    const httplib::Server::Handler handler = [this](const httplib::Request& request,
                                                    httplib::Response& response) {
        dispatch(request, response);
    };
    // Every method and path goes to dispatch; routing happens there, not in httplib.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);

    // Bound and listening from here on: a client may connect before the thread accepts.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
    }
    listener_ = std::thread([this] {
        server_->listen_after_bind();
        // Lets stop() stop waiting even when listen_after_bind returned without ever running.
        listenerDone_ = true;
    });
}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::stop() {
    // Only the first call does the work, so the destructor and an explicit stop() may both call
    // it.
    if (stopped_.exchange(true)) {
        return;
    }
    // Closing the gate first frees held requests. Their holds return false, so they answer 503 or
    // cut their connection, and they do not keep pool threads busy during shutdown.
    gate_->close();
    // httplib ignores stop() until its accept loop has started, which is a matter of
    // microseconds after construction.
    while (!server_->is_running() && !listenerDone_) {
        std::this_thread::yield();
    }
    server_->stop();
    listener_.join();
}

FakeServer& FakeServer::on(std::string method, std::string path, Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    // Routes are tried in the order they were added and the first match wins, so earlier routes
    // shadow later ones.
    routes_.push_back(Route{std::move(method), std::move(path), std::move(behaviour)});
    return *this;
}

FakeServer& FakeServer::onPrefix(std::string method, std::string prefix, Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    routes_.push_back(Route{std::move(method), std::move(prefix), std::move(behaviour), true});
    return *this;
}

FakeServer& FakeServer::otherwise(Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    fallback_ = std::move(behaviour);
    return *this;
}

std::string FakeServer::url(std::string_view pathAndQuery) const {
    // front() needs at least one host.
    return urlOn(hosts_.front(), pathAndQuery);
}

std::string FakeServer::urlOn(std::string_view host, std::string_view pathAndQuery) const {
    return "https://" + std::string(host) + std::string(pathAndQuery);
}

std::vector<std::string> FakeServer::connectTo() const {
    std::vector<std::string> rules;
    for (const auto& host : hosts_) {
        rules.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
    }
    return rules;
}

void FakeServer::applyTo(Config& config) const {
    // extraCA is overwritten, so the last server applied supplies the CA. Connect rules are added
    // without duplicates, so several servers can share one config.
    config.extraCA = authorityFile_;
    for (auto& rule : connectTo()) {
        if (std::find(config.connectTo.begin(), config.connectTo.end(), rule) ==
            config.connectTo.end()) {
            config.connectTo.push_back(std::move(rule));
        }
    }
}

std::vector<FakeRequest> FakeServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeServer::requestCount() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

bool FakeServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Counts every request since construction and returns true as soon as at least count have been
    // recorded.
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool FakeServer::waitForHeld(std::size_t count, std::chrono::milliseconds limit) const {
    return gate_->waitForHeld(count, limit);
}

void FakeServer::dispatch(const httplib::Request& in, httplib::Response& out) {
    // Recorded before routing, so unrouted requests also appear in requests().
    const FakeRequest request = record(in);
    Behaviour behaviour;
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
        arrived_.notify_all();
        for (const auto& route : routes_) {
            // A prefix route "/v1/" matches "/v1/projects", while an exact route needs the whole
            // path, without the query. A method of "*" matches any method.
            const bool pathMatches =
                route.prefix ? request.path.starts_with(route.path) : route.path == request.path;
            if ((route.method == "*" || route.method == request.method) && pathMatches) {
                behaviour = route.behaviour;
                break;
            }
        }
        if (!behaviour) {
            // The fallback applies only when no route matched.
            behaviour = fallback_;
        }
    }
    // The behaviour runs after mutex_ is released, so a held request does not block the recording
    // or routing of other requests.
    Exchange exchange{request, out, gate_};
    if (behaviour) {
        behaviour(exchange);
    } else {
        exchange.reply(404, "No route for " + request.method + " " + request.path);
    }
}

// --- ready behaviours -------------------------------------------------------------------------

Behaviour answer(int status, std::string body, std::string contentType, HeaderList headers) {
    // Everything is captured by value and each call replies with copies, so one behaviour can
    // serve any number of requests.
    return [=](Exchange& exchange) {
        exchange.reply(status, body, contentType, headers);
    };
}

Behaviour answerJson(nlohmann::json body, int status) {
    return [body = std::move(body), status](Exchange& exchange) {
        exchange.replyJson(body, status);
    };
}

Behaviour redirect(std::string location, int status, std::string body) {
    return answer(status, std::move(body), "text/plain", {{"Location", std::move(location)}});
}

Behaviour stall(Behaviour then) {
    return [then = std::move(then)](Exchange& exchange) {
        // A hold that ends because the server stopped answers 503 and does not run then.
        if (!exchange.hold()) {
            exchange.reply(503, "The fake server stopped");
            return;
        }
        then(exchange);
    };
}

Behaviour stallFor(std::chrono::milliseconds delay, Behaviour then) {
    return [delay, then = std::move(then)](Exchange& exchange) {
        // After delay the request proceeds as if it had been released; a release() frees it
        // earlier.
        if (!exchange.hold(delay)) {
            exchange.reply(503, "The fake server stopped");
            return;
        }
        then(exchange);
    };
}

Behaviour sequence(std::vector<Behaviour> steps) {
    if (steps.empty()) {
        throw std::invalid_argument("sequence needs at least one step");
    }
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [steps = std::move(steps), next](Exchange& exchange) {
        // Clamped, so once the steps run out the last one repeats: with two steps, calls get 0, 1,
        // 1, 1 and so on. The shared atomic counter keeps the order across concurrent requests.
        const std::size_t index = std::min(next->fetch_add(1), steps.size() - 1);
        steps[index](exchange);
    };
}

Behaviour unauthorizedOnce(Behaviour then, std::string body) {
    // The first request gets 401 and every later one runs then.
    return sequence({answer(401, std::move(body), "application/json"), std::move(then)});
}

Behaviour declareLength(std::uint64_t declared, std::string body, std::string contentType) {
    auto payload = std::make_shared<const std::string>(std::move(body));
    return [declared, payload, contentType](Exchange& exchange) {
        exchange.response.status = 200;
        exchange.response.set_content_provider(
            declared, contentType,
            [payload](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // httplib asks again from each new offset until the declared length has gone out.
                // With 100 bytes declared and a 50-byte body, the first call writes 50 and the
                // next returns false, which aborts, so the client gets a body shorter than its
                // Content-Length.
                if (offset >= payload->size()) {
                    return false;  // fewer bytes than declared: cut the connection here
                }
                return sink.write(payload->data() + offset, payload->size() - offset);
            });
    };
}

Behaviour cutMidBody(std::uint64_t declared, std::string sent, std::string contentType) {
    // Sending as many bytes as declared, or more, would complete the body instead of cutting it.
    if (sent.size() >= declared) {
        throw std::invalid_argument("cutMidBody must send fewer bytes than it declares");
    }
    return declareLength(declared, std::move(sent), std::move(contentType));
}

Behaviour chunked(std::string body, std::string contentType, std::size_t chunkSize) {
    auto payload = std::make_shared<const std::string>(std::move(body));
    // A chunk size of 0 becomes 1, so each call makes progress.
    chunkSize = std::max<std::size_t>(chunkSize, 1);
    return [payload, contentType, chunkSize](Exchange& exchange) {
        exchange.response.status = 200;
        exchange.response.set_chunked_content_provider(
            contentType, [payload, chunkSize](std::size_t offset, httplib::DataSink& sink) {
                if (offset < payload->size()) {
                    // A 10-byte body in chunks of 4 goes out as 4, 4 and 2, and then done() ends
                    // the chunked body.
                    return sink.write(payload->data() + offset,
                                      std::min(chunkSize, payload->size() - offset));
                }
                sink.done();
                return true;
            });
    };
}

Behaviour holdMidBody(std::string body, std::size_t holdAt, Framing framing,
                      std::string contentType) {
    auto payload = std::make_shared<const std::string>(std::move(body));
    // A holdAt past the end becomes the body size: the whole body goes out, and the hold comes
    // before the body is finished.
    holdAt = std::min(holdAt, payload->size());
    return [payload, holdAt, framing, contentType](Exchange& exchange) {
        // Made per exchange, so each request holds exactly once. The flag stays set after the
        // hold, so later calls stream on.
        auto held = std::make_shared<bool>(false);
        auto provide = [payload, holdAt, held, gate = exchange.gate](std::size_t offset,
                                                                     httplib::DataSink& sink) {
            if (offset < holdAt) {
                // Writes up to holdAt; httplib calls again with the advanced offset.
                return sink.write(payload->data() + offset, holdAt - offset);
            }
            if (!*held) {
                *held = true;
                if (!gate->hold()) {
                    return false;  // the server stops: cut the connection
                }
            }
            if (offset < payload->size()) {
                return sink.write(payload->data() + offset, payload->size() - offset);
            }
            // done is called only when the sink offers it; the chunked provider needs it to end
            // the body.
            if (sink.done) {
                sink.done();  // chunked: the last chunk
            }
            return true;
        };
        exchange.response.status = 200;
        // Content-Length framing declares the full size up front, so while the request is held the
        // client knows the body is incomplete; chunked framing does not reveal the total.
        if (framing == Framing::contentLength) {
            exchange.response.set_content_provider(
                payload->size(), contentType,
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                });
        } else {
            exchange.response.set_chunked_content_provider(contentType, provide);
        }
    };
}

}  // namespace quillory::fakes
