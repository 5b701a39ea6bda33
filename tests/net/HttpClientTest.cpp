/*
 * Exercises HttpClient against FakeServer, an in-process TLS server that answers under real host
 * names; configFor lets the fake write its routing and its authority into a Config, so a client
 * built from it reaches the fake as if it were the real host. Each test registers behaviours with
 * on or otherwise, sends through the client, then checks both the HttpResponse or thrown HostError
 * and the requests the fake recorded. Behaviours that stall or hold a body keep a fake handler
 * waiting, so those tests wait with waitForHeld and end with release or stop. Tests that change
 * the process environment or a Config restore or copy it themselves.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "core/Config.h"
#include "core/Digest.h"
#include "core/Files.h"
#include "core/ThrownError.h"
#include "fakes/FakeServer.h"
#include "net/HttpClient.h"
#include "net/internal/ExtraAuthorities.h"
#include "net/internal/TrustStore.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;
using ::testing::HasSubstr;
using testing::thrownBy;

// One of the names the fixture's fake answers for; the trust tests reuse it, and the plain-http
// refusal case points at it.
constexpr const char* identityHost = "identitytoolkit.googleapis.com";

// Starts from the defaults and lets the fake add its routing and its authority, so a client built
// from the result trusts and reaches that fake only.
Config configFor(const FakeServer& server) {
    Config config = Config::defaults();
    server.applyTo(config);
    return config;
}

// Deterministic filler cycling through the alphabet, e.g. bytes(28) is "abc…zab". Since every
// bytes(n) is a prefix of a longer one, bytes(600) equals the first 600 bytes of bytes(5000),
// which the byte-cap case for a short declared length relies on.
std::string bytes(std::size_t count) {
    std::string text(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

// A folder of its own for files a test writes.
class TemporaryFolder {
  public:
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of pattern;
    // on failure it throws, so no test ever writes into the shared temp directory itself.
    TemporaryFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillory-net-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    // Errors are swallowed so that a failed cleanup never throws out of a destructor during stack
    // unwinding.
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Only builds a path inside the folder; nothing is created until a test writes there.
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Members are initialised in declaration order: the fake first, then a config it has written into,
// then the client built from that config. Reordering them would build the client from a config
// that knows nothing of the fake.
class HttpClientTest : public ::testing::Test {
  protected:
    // The fake answers for the identity host and for images.example.com, the latter used by the
    // peer-judge test.
    FakeServer server{{identityHost, "images.example.com"}};
    Config config = configFor(server);
    HttpClient client{config};
};

// --- reaching a fake ----------------------------------------------------------------------------

TEST_F(HttpClientTest, ReachesAFakeByItsRealHostNameWithTheRequestAsGiven) {
    server.on("POST", "/v1/accounts:signUp", fakes::answerJson({{"idToken", "token"}}, 200));

    // The query holds a percent-encoded plus; the checks below show it reaches the fake byte for
    // byte and decodes to "abc+d" only when the fake reads the parameter.
    const HttpResponse response = client.send({
        .method = HttpMethod::post,
        .url = server.url("/v1/accounts:signUp?key=abc%2Bd"),
        .headers = {{"Accept", "application/json"},
                    {"User-Agent", "Quillory/1 (iPadOS)"},
                    {"Content-Type", "application/json"}},
        .body = R"({"returnSecureToken":true})",
        .timeout = 10s,
    });

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(nlohmann::json::parse(response.body), nlohmann::json({{"idToken", "token"}}));
    // Exactly one request: the client neither retried nor sent a preliminary request.
    ASSERT_EQ(server.requestCount(), 1u);
    const fakes::FakeRequest request = server.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.host(), identityHost);
    EXPECT_EQ(request.path, "/v1/accounts:signUp");
    EXPECT_EQ(request.query, "key=abc%2Bd");
    EXPECT_EQ(request.param("key"), "abc+d");
    // Asked in lower case while the client sent "Accept": the fake's header lookup ignores case.
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Quillory/1 (iPadOS)");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"returnSecureToken":true})");
    // Nothing stored or negotiated behind the caller's back.
    EXPECT_EQ(request.header("Cookie"), std::nullopt);
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
}

TEST_F(HttpClientTest, SendsEachMethodWithItsBodyAndNoInventedContentType) {
    struct Case {
        HttpMethod method;
        std::string body;
        std::string wireMethod;
    };
    // Covers an empty POST, a 3 MB PUT and a DELETE with a body; each must reach the wire with its
    // own method name and the body unchanged.
    const std::vector<Case> cases = {
        {HttpMethod::get, "", "GET"},
        {HttpMethod::post, "a=1&b=2", "POST"},
        {HttpMethod::post, "", "POST"},
        {HttpMethod::put, bytes(3'000'000), "PUT"},
        {HttpMethod::patch, "{}", "PATCH"},
        {HttpMethod::delete_, "", "DELETE"},
        {HttpMethod::delete_, "gone", "DELETE"},
    };
    // A single fallback answers every path, so one route serves all cases of the loop.
    server.otherwise(fakes::answer(200, "done"));
    for (const auto& [method, body, wireMethod] : cases) {
        SCOPED_TRACE(wireMethod + " with " + std::to_string(body.size()) + " bytes");
        // Counting before and after pins each iteration to exactly one new request, even though
        // earlier cases share the same fake.
        const auto before = server.requestCount();
        const HttpResponse response =
            client.send({.method = method, .url = server.url("/item"), .body = body});
        EXPECT_EQ(response.body, "done");
        ASSERT_EQ(server.requestCount(), before + 1);
        const auto request = server.requests().back();
        EXPECT_EQ(request.method, wireMethod);
        EXPECT_EQ(request.body, body);
        // These requests set no headers at all, so any Content-Type here would have been added by
        // the client.
        EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    }
}

// Six threads each send four requests through the one fixture client at the same time; every path
// is unique, so each body proves a response went to the request that asked for it.
TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    server.otherwise([](fakes::Exchange& exchange) {
        exchange.reply(200, "answer to " + exchange.request.path);
    });
    constexpr int threads = 6;
    constexpr int perThread = 4;
    std::vector<std::future<std::vector<std::string>>> results;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop variable changes while threads run; client and server are
        // captured by reference and outlive the futures, since every get() runs before the test
        // returns.
        results.push_back(std::async(std::launch::async, [&, t] {
            std::vector<std::string> bodies;
            for (int i = 0; i < perThread; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                bodies.push_back(client.send({.url = server.url(path)}).body);
            }
            return bodies;
        }));
    }
    for (int t = 0; t < threads; ++t) {
        // get() waits for the thread and rethrows any exception its sends threw.
        const auto bodies = results[t].get();
        for (int i = 0; i < perThread; ++i) {
            EXPECT_EQ(bodies[i], "answer to /t" + std::to_string(t) + "/" + std::to_string(i));
        }
    }
    // All 24 requests reached the fake; none was dropped or merged.
    EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(threads * perThread));
}

// A client that keeps connections sends one request after another over one connection, also
// from another thread and after an error status; a request that judges its peer opens its own.
// The default client opens one per request.
TEST_F(HttpClientTest, KeptConnectionsCarryLaterRequestsWithoutANewHandshake) {
    server.on("GET", "/a", fakes::answer(200, "a"));
    server.on("GET", "/missing", fakes::answer(404, "no"));
    // The fixture's client opens a connection per request; this one is asked to keep them.
    HttpClient keeping(config, HttpClient::Connections::kept);
    EXPECT_EQ(keeping.send({.url = server.url("/a")}).body, "a");
    // A 404 must not end the kept connection: the next request below still reuses it.
    EXPECT_EQ(keeping.send({.url = server.url("/missing")}).status, 404);
    EXPECT_EQ(std::async(std::launch::async, [&] {
                  return keeping.send({.url = server.url("/a")}).body;
              }).get(),
              "a");
    // A request carrying a peer judge must open a fresh connection, as the port check below shows,
    // even though a kept one exists.
    keeping.send({.url = server.url("/a"), .acceptPeer = [](const sockaddr*) { return true; }});
    client.send({.url = server.url("/a")});

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    // remotePort is the client's side of the TCP connection, so equal ports mean the same
    // connection carried both requests.
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
    EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
    EXPECT_NE(requests[3].remotePort, requests[0].remotePort);
    EXPECT_NE(requests[4].remotePort, requests[0].remotePort);
}

// --- redirects --------------------------------------------------------------------------------

TEST_F(HttpClientTest, ARedirectIsTheResponseAndItsTargetIsNeverAsked) {
    // A second fake under another name; applyTo adds its routing to the shared config, and the new
    // client built from it can reach both fakes.
    FakeServer elsewhere({"elsewhere.example.com"});
    elsewhere.applyTo(config);
    const HttpClient both(config);
    elsewhere.otherwise(fakes::answer(200, "followed"));
    server.on("GET", "/target", fakes::answer(200, "followed"));

    // One absolute target on the other fake and one path on the same fake, so neither kind of
    // redirect can be followed unnoticed.
    const std::vector<std::string> targets = {"https://elsewhere.example.com/landing", "/target"};
    // Five redirect statuses times two targets give ten routes, each with its own path so every
    // request stays traceable.
    for (const int status : {301, 302, 303, 307, 308}) {
        for (const auto& target : targets) {
            SCOPED_TRACE(std::to_string(status) + " to " + target);
            const std::string path = "/start/" + std::to_string(status) + target;
            server.on("GET", path, fakes::redirect(target, status, "Moved away"));
            const HttpResponse response = both.send({.url = server.url(path)});
            EXPECT_EQ(response.status, status);
            EXPECT_EQ(response.header("location"), target);
            EXPECT_EQ(response.body, "Moved away");
            // Ten is the length of the redirect body "Moved away", which is delivered as the
            // response's own body.
            EXPECT_EQ(response.declaredLength, std::optional<std::uint64_t>(10));
        }
    }
    // The other fake was never asked and the first fake saw only the starting paths, so no
    // redirect was followed.
    EXPECT_EQ(elsewhere.requestCount(), 0u);
    for (const auto& request : server.requests()) {
        EXPECT_TRUE(request.path.starts_with("/start/")) << request.path;
    }
}

// --- the head -----------------------------------------------------------------------------------

TEST_F(HttpClientTest, ExposesStatusHeadersMimeTypeAndDeclaredLength) {
    struct Case {
        fakes::Behaviour behaviour;
        int status;
        std::string mimeType;
        std::optional<std::uint64_t> declaredLength;
    };
    // The mime type comes out lower-cased, with parameters after ';' and surrounding spaces
    // dropped: "Image/PNG; charset=binary" gives "image/png" and "text/plain ; q=1" gives
    // "text/plain". A chunked answer has no declared length, while an empty declared body gives 0.
    const std::vector<Case> cases = {
        {fakes::answer(200, "png!", "Image/PNG; charset=binary", {{"X-Trace", "abc"}}), 200,
         "image/png", 4},
        {fakes::answer(404, "", "application/json"), 404, "application/json", 0},
        {fakes::answer(500, "oops", "text/plain ; q=1"), 500, "text/plain", 4},
        {fakes::answer(204, "", ""), 204, "", 0},
        {fakes::chunked(bytes(10'000), "image/webp", 1000), 200, "image/webp", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& expected = cases[i];
        const std::string path = "/head" + std::to_string(i);
        server.on("GET", path, expected.behaviour);
        // Counts hook calls so each response proves the head was announced exactly once, not per
        // chunk.
        int heads = 0;
        const HttpResponse response = client.send({
            .url = server.url(path),
            .onHead =
                [&](const HttpResponseHead& head) {
                    ++heads;
                    EXPECT_EQ(head.status, expected.status);
                    EXPECT_EQ(head.mimeType, expected.mimeType);
                    EXPECT_EQ(head.declaredLength, expected.declaredLength);
                },
        });
        EXPECT_EQ(heads, 1);
        EXPECT_EQ(response.status, expected.status);
        EXPECT_EQ(response.mimeType, expected.mimeType);
        EXPECT_EQ(response.declaredLength, expected.declaredLength);
    }
    // The raw header keeps the server's spelling, case and parameters; only mimeType is
    // normalised, and header names are looked up without regard to case.
    const HttpResponse first = client.send({.url = server.url("/head0")});
    EXPECT_EQ(first.header("x-trace"), "abc");
    EXPECT_EQ(first.header("X-TRACE"), "abc");
    EXPECT_EQ(first.header("content-type"), "Image/PNG; charset=binary");
    EXPECT_EQ(first.header("X-Missing"), std::nullopt);
}

// A type of the test's own, so thrownBy<Refused> proves the hook's exception leaves send unchanged
// rather than converted into a HostError.
struct Refused {
    std::string why;
};

TEST_F(HttpClientTest, AHeadHookStopsTheTransferBeforeTheBodyWithItsOwnError) {
    // The server would hold the body until released: only a transfer that stops at the head
    // ends.
    server.on("GET", "/image", fakes::holdMidBody(bytes(5000), 0));
    // The target already holds "kept", so the test also proves a refused transfer leaves an
    // existing file as it was.
    TemporaryFolder folder;
    const auto target = folder / "image.bin";
    files::writeAtomically(target, "kept");

    const Refused refused = thrownBy<Refused>([&] {
        client.send({
            .url = server.url("/image"),
            .timeout = 30s,
            .saveTo = target,
            .onHead =
                [](const HttpResponseHead& head) {
                    throw Refused{"not an image: " + head.mimeType};
                },
        });
    });

    // The held body is served as application/octet-stream, which the hook names in its message.
    EXPECT_EQ(refused.why, "not an image: application/octet-stream");
    EXPECT_EQ(files::readAll(target), "kept");
}

// --- byte caps ----------------------------------------------------------------------------------

TEST_F(HttpClientTest, TheByteCapAcceptsUpToItsSizeWhateverTheFraming) {
    struct Case {
        std::string name;
        fakes::Behaviour behaviour;
        std::optional<std::size_t> delivered;  // none: BodyTooLarge
    };
    // Each pair of cases puts a body at exactly the cap and one byte over it, once with a declared
    // length and once chunked, so the limit is inclusive whatever the framing.
    constexpr std::uint64_t cap = 1000;
    const std::vector<Case> cases = {
        {"declared, at the cap", fakes::answer(200, bytes(1000)), 1000},
        {"declared, one over", fakes::answer(200, bytes(1001)), std::nullopt},
        {"chunked, at the cap", fakes::chunked(bytes(1000), "image/png", 100), 1000},
        {"chunked, one over", fakes::chunked(bytes(1001), "image/png", 100), std::nullopt},
        {"chunked, far over", fakes::chunked(bytes(200'000), "image/png"), std::nullopt},
        // Bytes beyond the declared length are not part of the body.
        {"declares less than it sends", fakes::declareLength(600, bytes(5000)), 600},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = "/cap" + std::to_string(i);
        server.on("GET", path, cases[i].behaviour);
        // maxBodyBytes is the cap under test; send gets the same request whichever branch below
        // runs.
        const HttpRequest request{.url = server.url(path), .maxBodyBytes = cap};
        if (const auto delivered = cases[i].delivered) {
            EXPECT_EQ(client.send(request).body, bytes(*delivered));
        } else {
            const auto error = thrownBy<HttpClient::BodyTooLarge>([&] { client.send(request); });
            // BodyTooLarge still carries libcurl's domain and code, so callers that only inspect
            // HostError see an ordinary transfer failure.
            EXPECT_EQ(error.domain(), "libcurl");
            EXPECT_EQ(error.code(), 63);  // CURLE_FILESIZE_EXCEEDED
        }
    }
}

TEST_F(HttpClientTest, ADeclaredLengthOverTheCapFailsBeforeAnyByteIsRead) {
    // Headers declare 5000 bytes, then the server holds the body forever.
    server.on("GET", "/big", fakes::holdMidBody(bytes(5000), 0));
    TemporaryFolder folder;
    std::optional<std::uint64_t> seen;

    thrownBy<HttpClient::BodyTooLarge>([&] {
        client.send({
            .url = server.url("/big"),
            .timeout = 30s,
            .maxBodyBytes = 4999,
            .saveTo = folder / "big.bin",
            .onHead = [&](const HttpResponseHead& head) { seen = head.declaredLength; },
        });
    });

    EXPECT_EQ(seen, std::optional<std::uint64_t>(5000));  // the caller's check came first
    // Failing before any byte was read also means the save file was never created.
    EXPECT_FALSE(std::filesystem::exists(folder / "big.bin"));
}

TEST_F(HttpClientTest, AnUndeclaredBodyOverTheCapFailsAsTheBytesArrive) {
    // 1500 bytes arrive, then the server holds the rest forever.
    server.on("GET", "/stream", fakes::holdMidBody(bytes(3000), 1500, fakes::Framing::chunked));
    TemporaryFolder folder;

    thrownBy<HttpClient::BodyTooLarge>([&] {
        client.send({.url = server.url("/stream"),
                     .timeout = 30s,
                     .maxBodyBytes = 1000,
                     .saveTo = folder / "stream.bin"});
    });

    // No partial file is left even though bytes had started to arrive.
    EXPECT_FALSE(std::filesystem::exists(folder / "stream.bin"));
}

// --- streaming to a file ------------------------------------------------------------------------

TEST_F(HttpClientTest, StreamsTheBodyIntoAPrivateFile) {
    // 300,000 bytes in chunks of 7000, with the cap exactly at the body size, so a saved body may
    // reach the cap too.
    const std::string body = bytes(300'000);
    server.on("GET", "/download", fakes::chunked(body, "application/pdf", 7000));
    TemporaryFolder folder;
    const auto target = folder / "download.pdf";

    const HttpResponse response =
        client.send({.url = server.url("/download"), .maxBodyBytes = 300'000, .saveTo = target});

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mimeType, "application/pdf");
    // With saveTo set the body goes only to the file, never into the response.
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(files::readAll(target), body);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // No digest is computed unless sha256 is asked for.
    EXPECT_TRUE(response.sha256.empty());
}

// Asked for, the digest of what was saved comes with the response; a file to be kept (its
// write-back started on the way, in steps of several MiB) ends up the same.
TEST_F(HttpClientTest, TheSavedBodysDigestIsTakenOnTheWay) {
    // Ten million bytes, large enough to pass several of the multi-MiB write-back steps the
    // comment above names.
    const std::string body = bytes(10'000'000);
    server.on("GET", "/large", fakes::answer(200, body, "application/pdf"));
    server.on("GET", "/empty", fakes::answer(200, "", "application/pdf"));
    TemporaryFolder folder;
    // The same download both as a plain save and as a durable one, each into its own file; digest
    // and content must agree in both modes.
    for (const bool durable : {false, true}) {
        const auto target = folder / (durable ? "kept.pdf" : "large.pdf");
        const HttpResponse response = client.send(
            {.url = server.url("/large"), .saveTo = target, .sha256 = true, .durable = durable});
        EXPECT_EQ(response.sha256, sha256Hex(body)) << durable;
        EXPECT_EQ(files::readAll(target), body) << durable;
    }
    const HttpResponse empty =
        client.send({.url = server.url("/empty"), .saveTo = folder / "empty.pdf", .sha256 = true});
    // An empty body still yields a digest: that of empty input, not an empty string.
    EXPECT_EQ(empty.sha256, sha256Hex(std::string_view()));
}

TEST_F(HttpClientTest, AFailedDownloadLeavesNoPartialFile) {
    struct Case {
        std::string name;
        fakes::Behaviour behaviour;
        std::optional<std::uint64_t> cap;
    };
    // One case declares 100,000 bytes and is cut after 40,000; the other sends 100,000 against a
    // cap of 50,000. Both fail after bytes were already written.
    const std::vector<Case> cases = {
        {"cut mid-body", fakes::cutMidBody(100'000, bytes(40'000)), std::nullopt},
        {"over the cap", fakes::chunked(bytes(100'000), "image/png", 1000), 50'000},
    };
    TemporaryFolder folder;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = "/partial" + std::to_string(i);
        server.on("GET", path, cases[i].behaviour);
        const auto target = folder / ("partial" + std::to_string(i));
        // Any HostError will do; what matters is that the target is absent afterwards.
        thrownBy([&] {
            client.send({.url = server.url(path), .maxBodyBytes = cases[i].cap, .saveTo = target});
        });
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// --- transport failures -------------------------------------------------------------------------

TEST_F(HttpClientTest, ACutConnectionIsATransportErrorInLibcurlsWords) {
    // Declares 1000 bytes and cuts after 400, so libcurl's message names the 1000 − 400 = 600
    // bytes still missing.
    server.on("GET", "/cut", fakes::cutMidBody(1000, bytes(400)));

    const HostError error = thrownBy([&] { client.send({.url = server.url("/cut")}); });

    EXPECT_EQ(error.domain(), "libcurl");
    EXPECT_EQ(error.code(), 18);  // CURLE_PARTIAL_FILE
    EXPECT_THAT(error.message(), HasSubstr("600 bytes remaining"));
}

TEST_F(HttpClientTest, TimesOutWhenNothingMovesForTheTimeout) {
    struct Case {
        std::string name;
        fakes::Behaviour behaviour;
    };
    // One case stalls before any answer, the other after 1000 of 4000 body bytes; the 300 ms
    // timeout must fire in both.
    const std::vector<Case> cases = {
        {"before the answer", fakes::stall(fakes::answer(200, "late"))},
        {"mid-body", fakes::holdMidBody(bytes(4000), 1000)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = "/slow" + std::to_string(i);
        server.on("GET", path, cases[i].behaviour);

        const HostError error =
            thrownBy([&] { client.send({.url = server.url(path), .timeout = 300ms}); });

        EXPECT_EQ(error.domain(), "libcurl");
        EXPECT_EQ(error.code(), 28);  // CURLE_OPERATION_TIMEDOUT
        EXPECT_EQ(error.message(), "Timeout was reached");
        // Lets the held handler finish, so the next case and the fake's shutdown are not left
        // waiting on it.
        server.release();
    }
}

TEST_F(HttpClientTest, ASlowTransferThatKeepsMovingDoesNotTimeOut) {
    // 60 pieces 50 ms apart: 3 s in all, never 1.5 s without a byte. The margin leaves room for
    // a slow TLS handshake on a loaded machine or under the sanitizers.
    server.on("GET", "/trickle", [](fakes::Exchange& exchange) {
        exchange.response.set_chunked_content_provider(
            "text/plain", [gate = exchange.gate](std::size_t offset, httplib::DataSink& sink) {
                // offset counts bytes already written, one per call, so the call after the
                // sixtieth byte ends the body.
                if (offset >= 60) {
                    sink.done();
                    return true;
                }
                gate->hold(50ms);
                return sink.write("x", 1);
            });
    });

    // Total time is about 3 s, twice the timeout, so this passes only if the timeout measures
    // silence rather than the whole transfer.
    const HttpResponse response = client.send({.url = server.url("/trickle"), .timeout = 1500ms});

    EXPECT_EQ(response.body, std::string(60, 'x'));
}

TEST_F(HttpClientTest, RefusesWhatItMustNotSend) {
    struct Case {
        std::string name;
        HttpRequest request;
        int code;
    };
    // Plain http and a header with a line break or an empty name are each refused with a libcurl
    // code before anything is sent.
    const std::vector<Case> cases = {
        {"plain http", {.url = "http://" + std::string(identityHost) + "/"}, 1},
        {"line break in a value",
         {.url = server.url("/"), .headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}},
         43},
        {"line break in a name", {.url = server.url("/"), .headers = {{"X-A\nB", "1"}}}, 43},
        {"empty name", {.url = server.url("/"), .headers = {{"", "1"}}}, 43},
    };
    for (const auto& [name, request, code] : cases) {
        SCOPED_TRACE(name);
        const HostError error = thrownBy([&] { client.send(request); });
        EXPECT_EQ(error.domain(), "libcurl");
        EXPECT_EQ(error.code(), code);
    }
    // None of the refused requests reached the fake, not even their headers.
    EXPECT_EQ(server.requestCount(), 0u);
}

// --- cancellation -------------------------------------------------------------------------------

TEST_F(HttpClientTest, CancellationStopsATransferInFlight) {
    struct Case {
        std::string name;
        fakes::Behaviour behaviour;
    };
    const std::vector<Case> cases = {
        {"waiting for the answer", fakes::stall(fakes::answer(200, "late"))},
        {"mid-body", fakes::holdMidBody(bytes(4000), 1000)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string path = "/cancel" + std::to_string(i);
        server.on("GET", path, cases[i].behaviour);
        std::stop_source source;
        auto sending = std::async(std::launch::async, [&] {
            // The 60 s timeout is far longer than the test should take, so only the stop token can
            // end this send.
            client.send({.url = server.url(path), .timeout = 60s, .stop = source.get_token()});
        });
        // Waits until the fake holds the request, so the stop lands on a transfer in flight rather
        // than before sending.
        ASSERT_TRUE(server.waitForHeld(1));

        source.request_stop();

        // get() rethrows the send's exception from the sending thread, where thrownBy can check
        // its type.
        const auto error = thrownBy<HttpClient::Cancelled>([&] { sending.get(); });
        EXPECT_EQ(error.domain(), "libcurl");
        EXPECT_EQ(error.code(), 42);  // CURLE_ABORTED_BY_CALLBACK
        server.release();
    }
}

TEST_F(HttpClientTest, ARequestCancelledBeforehandIsNeverSent) {
    std::stop_source source;
    // The stop is requested before send is called.
    source.request_stop();

    thrownBy<HttpClient::Cancelled>(
        [&] { client.send({.url = server.url("/"), .stop = source.get_token()}); });

    EXPECT_EQ(server.requestCount(), 0u);
}

// --- trust --------------------------------------------------------------------------------------

TEST(HttpClientTrust, RefusesAServerItHasNoReasonToTrust) {
    // A second test authority; the untrusted fake shows a certificate signed by it instead of by
    // the authority in the extra CA file.
    fakes::TestAuthority stranger;
    FakeServer trusted({identityHost});
    FakeServer untrusted({identityHost}, stranger);
    trusted.otherwise(fakes::answer(200, "ok"));
    untrusted.otherwise(fakes::answer(200, "ok"));

    struct Case {
        std::string name;
        Config config;
        std::string url;
        std::string why;
    };
    // Routes to the trusted fake but leaves out its authority, so only the default authorities are
    // consulted.
    Config withoutExtraCA = Config::defaults();
    withoutExtraCA.connectTo = trusted.connectTo();
    // Our authority is trusted, but the server shows a certificate from another one.
    Config otherAuthority = configFor(trusted);
    otherAuthority.connectTo = untrusted.connectTo();
    // Trusts the fake's authority but maps a name its certificate does not cover onto the fake's
    // port.
    Config wrongName = configFor(trusted);
    wrongName.connectTo.push_back("wrong.example.com:443:127.0.0.1:" +
                                  std::to_string(trusted.port()));
    const std::vector<Case> cases = {
        {"no extra CA", withoutExtraCA, trusted.url("/"), "certificate"},
        {"another authority", otherAuthority, untrusted.url("/"), "certificate"},
        {"another host name", wrongName, "https://wrong.example.com/", "wrong.example.com"},
    };

    for (const auto& [name, config, url, why] : cases) {
        SCOPED_TRACE(name);
        const HttpClient client(config);
        const HostError error = thrownBy([&] { client.send({.url = url}); });
        EXPECT_EQ(error.domain(), "libcurl");
        EXPECT_EQ(error.code(), 60);  // CURLE_PEER_FAILED_VERIFICATION
        EXPECT_THAT(error.message(), HasSubstr(why));
    }
    // Verification failed during the TLS handshake, so neither fake saw an HTTP request.
    EXPECT_EQ(trusted.requestCount(), 0u);
    EXPECT_EQ(untrusted.requestCount(), 0u);

    // The control: the trusted pair works.
    const HttpClient client(configFor(trusted));
    // The same trusted fake with its own config succeeds, showing the failures above come from
    // trust and not from the setup.
    EXPECT_EQ(client.send({.url = trusted.url("/")}).body, "ok");
}

// A missing file, an empty one, plain text and a PEM block with an undecodable body must each fail
// when the client is built, with the file's name in the message.
TEST(HttpClientTrust, AnUnusableExtraCAFileIsRefusedUpFront) {
    TemporaryFolder folder;
    files::writeAtomically(folder / "empty.pem", "");
    files::writeAtomically(folder / "text.pem", "not a certificate\n");
    files::writeAtomically(folder / "broken.pem",
                           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    for (const char* name : {"missing.pem", "empty.pem", "text.pem", "broken.pem"}) {
        SCOPED_TRACE(name);
        Config config = Config::defaults();
        config.extraCA = folder / name;
        const HostError error = thrownBy([&] { HttpClient client(config); });
        EXPECT_THAT(error.message(), HasSubstr(name));
    }
}

// --- the kit's own behaviours -------------------------------------------------------------------

TEST_F(HttpClientTest, KitAnswersUnauthorizedOnceThenSucceeds) {
    // The fake answers 401 on the first request only and the wrapped answer afterwards; the client
    // passes the 401 through as a status without retrying.
    server.on("GET", "/v1/me", fakes::unauthorizedOnce(fakes::answerJson({{"name", "An"}})));

    const HttpResponse first = client.send({.url = server.url("/v1/me")});
    const HttpResponse second = client.send({.url = server.url("/v1/me")});
    const HttpResponse third = client.send({.url = server.url("/v1/me")});

    EXPECT_EQ(first.status, 401);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(third.status, 200);
    EXPECT_EQ(nlohmann::json::parse(third.body)["name"], "An");
}

TEST_F(HttpClientTest, KitStallForGoesOnByItselfAndReleaseLetsHeldAnswersGo) {
    // stallFor holds its answer for 50 ms and then lets it go by itself, while stall waits for
    // release.
    server.on("GET", "/later", fakes::stallFor(50ms, fakes::answer(200, "later")));
    server.on("GET", "/held", fakes::stall(fakes::answer(200, "released")));

    EXPECT_EQ(client.send({.url = server.url("/later")}).body, "later");

    auto sending = std::async(std::launch::async,
                              [&] { return client.send({.url = server.url("/held")}).body; });
    ASSERT_TRUE(server.waitForHeld(1));
    server.release();
    EXPECT_EQ(sending.get(), "released");
}

// Stopping the fake while a response is held must end the client's transfer instead of leaving it
// to its 60 s timeout.
TEST(FakeServerLifetime, StopsPromptlyWithResponsesStillHeld) {
    FakeServer server({identityHost});
    server.on("GET", "/held", fakes::holdMidBody(bytes(100), 10));
    const HttpClient client(configFor(server));
    auto sending = std::async(std::launch::async, [&] {
        // The error is taken inside the thread and returned, so the main thread can check it after
        // stop.
        return thrownBy([&] { client.send({.url = server.url("/held"), .timeout = 60s}); });
    });
    ASSERT_TRUE(server.waitForHeld(1));

    server.stop();

    EXPECT_EQ(sending.get().domain(), "libcurl");  // the connection was cut
}

}  // namespace
}  // namespace quillory

namespace quillory {
namespace {

// The peer rule is judged on the address each connection is opened to: the fake answers on
// loopback, so it is refused unless the judge accepts loopback, and nothing is sent.
TEST_F(HttpClientTest, APeerJudgeSeesTheAddressActuallyConnectedTo) {
    // urlOn addresses the same fake under the other name it answers for.
    server.on("GET", "/cell.png", fakes::answer(200, "png", "image/png"));
    int judged = 0;
    // Refuses every IPv4 and IPv6 address, loopback included, and a null peer; the count shows the
    // judge was consulted and not bypassed.
    const auto refuseLoopback = [&](const sockaddr* peer) {
        ++judged;
        return peer != nullptr && peer->sa_family != AF_INET && peer->sa_family != AF_INET6;
    };
    const HttpRequest refused{.url = server.urlOn("images.example.com", "/cell.png"),
                              .acceptPeer = refuseLoopback};
    EXPECT_EQ(thrownBy<HttpClient::AddressRefused>([&] { client.send(refused); }).code(),
              7 /* CURLE_COULDNT_CONNECT */);
    // At least once, since a name may resolve to several addresses and each one tried is judged.
    EXPECT_GE(judged, 1);
    // The refusal came before any byte was sent to the fake.
    EXPECT_EQ(server.requestCount(), 0u);

    const HttpRequest accepted{.url = server.urlOn("images.example.com", "/cell.png"),
                               .acceptPeer = [](const sockaddr*) {
                                   return true;
                               }};
    EXPECT_EQ(client.send(accepted).body, "png");
}

}  // namespace
}  // namespace quillory

namespace quillory {
namespace {

// With a proxy in the environment the connection goes to the proxy, so the host's own
// addresses are judged before it is used: refused, nothing is asked of the proxy; accepted,
// the proxy (which listens nowhere here) is connected to without being judged itself.
TEST(HttpClientProxyTest, APeerJudgeSeesTheHostsAddressesBeforeAProxyIsUsed) {
    // The previous value is saved so the process environment can be restored at the end of the
    // test.
    const char* before = std::getenv("https_proxy");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("https_proxy", "http://127.0.0.2:9", 1);
    // The client is built after the proxy variable is set.
    HttpClient client(Config::defaults());
    std::vector<std::string> judged;
    bool accept = false;
    const HttpRequest request{
        .url = "https://localhost/cell.png", .acceptPeer = [&](const sockaddr* peer) {
            // Formats the judged address as text; peers that are not IPv4 are read as IPv6.
            char text[INET6_ADDRSTRLEN] = {};
            const void* address =
                peer->sa_family == AF_INET
                    ? static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr)
                    : static_cast<const void*>(
                          &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr);
            ::inet_ntop(peer->sa_family, address, text, sizeof text);
            judged.emplace_back(text);
            return accept;
        }};
    EXPECT_EQ(thrownBy<HttpClient::AddressRefused>([&] { client.send(request); }).code(), 7);
    ASSERT_FALSE(judged.empty());
    for (const auto& address : judged) {
        // localhost resolves only to loopback, so every judged address must be one of the two
        // loopback forms.
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    }

    judged.clear();
    accept = true;
    const HostError unreachable = thrownBy([&] { client.send(request); });
    // With the judge accepting, the failure must differ from a refusal: it comes from the proxy
    // that nothing listens on.
    EXPECT_NE(unreachable.message(), HttpClient::AddressRefused().message())
        << "accepted: the failure is the unreachable proxy's";
    // The proxy's own address never reached the judge.
    EXPECT_EQ(std::count(judged.begin(), judged.end(), "127.0.0.2"), 0)
        << "the proxy is not judged";
    // Puts the variable back as it was, or removes it if it was unset before.
    if (before != nullptr) {
        ::setenv("https_proxy", saved.c_str(), 1);
    } else {
        ::unsetenv("https_proxy");
    }
}

// Every connection's context gets the system's authorities (the bundle libcurl was built with)
// and the extra ones. The fakes are trusted through the extra file only, so without this check
// an empty system store would pass every other test and fail every real server.
TEST(HttpClientTrust, ConnectionsTrustTheSystemsAuthoritiesAndTheExtraOnes) {
    // cainfo is the bundle path libcurl reports; with none on this machine the system count below
    // has nothing to check.
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    if (curl->cainfo == nullptr || !std::filesystem::exists(curl->cainfo)) {
        GTEST_SKIP() << "libcurl names no CA bundle on this machine";
    }
    // Counts the objects, certificates included, in the context's certificate store.
    const auto countIn = [](SSL_CTX* context) {
        return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
    };
    // Each call stands in for one connection: a fresh context, install into it with no curl
    // handle, count, then free it.
    const auto installed = [&](detail::TrustStore& trust) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        EXPECT_EQ(detail::TrustStore::install(nullptr, context, &trust), CURLE_OK);
        const int count = countIn(context);
        SSL_CTX_free(context);
        return count;
    };
    // A trust store with no extra authorities.
    detail::TrustStore system(nullptr);
    const int systemCount = installed(system);
    // More than 20 is only a sanity bound showing the system bundle was loaded at all.
    EXPECT_GT(systemCount, 20) << "the system bundle " << curl->cainfo << " was not loaded";
    EXPECT_EQ(installed(system), systemCount) << "a second connection shares the same store";

    const Config config = configFor(FakeServer({identityHost}));
    // Built from the extra CA file the fake wrote into the config; it adds exactly one authority
    // to the system ones.
    detail::TrustStore withExtra(std::make_shared<const detail::ExtraAuthorities>(*config.extraCA));
    EXPECT_EQ(installed(withExtra), systemCount + 1);
}

}  // namespace
}  // namespace quillory
