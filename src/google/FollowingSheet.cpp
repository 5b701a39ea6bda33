/*
 * Runs a web sign-in without a browser and reports the result back on the main thread. open()
 * gives a shared Pending record to a service task that runs follow(), and the outcome returns
 * through MainThread::post. Pending is held by the sheet, the worker and every posted closure. Its
 * finished flag lets only the first outcome through, so a cancel() and a late result from the walk
 * can overlap without calling done twice.
 */
#include "google/FollowingSheet.h"

#include <utility>

#include "core/Config.h"
#include "core/Executors.h"
#include "core/HostError.h"
#include "net/HttpClient.h"

namespace quillory {

namespace {

// Bounds the loop in follow(). A chain still redirecting when it runs out ends without a callback,
// unless the last Location is the stop.
constexpr int kMostHops = 10;

// `location` resolved against `base` as a browser would: absolute URLs as they are,
// "//host/…" with the base's scheme, "/path" on the base's origin, and anything else next to
// the base's path.
std::string resolved(const std::string& base, const std::string& location) {
    // A colon before any slash marks a scheme, so "x:y" is taken as absolute, while "a/b:c" is a
    // relative path.
    const auto colon = location.find(':');
    const auto firstSlash = location.find('/');
    if (colon != std::string::npos && (firstSlash == std::string::npos || colon < firstSlash)) {
        return location;  // it has a scheme of its own
    }
    const auto schemeEnd = base.find("://");
    const std::string scheme = base.substr(0, schemeEnd);
    if (location.starts_with("//")) {
        return scheme + ":" + location;
    }
    // The origin ends at the first slash after "://". If there is no such slash, the whole base is
    // the origin and the path counts as "/".
    const auto pathStart = base.find('/', schemeEnd + 3);
    const std::string origin = base.substr(0, pathStart);
    if (location.starts_with("/")) {
        return origin + location;
    }
    std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    path = path.substr(0, path.find_first_of("?#"));
    // Query and fragment are cut first, then everything after the last slash: a base path "/a/b?q"
    // with location "c" gives "/a/c".
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

}  // namespace

// Shared so it outlives whichever holder goes first. finish() is reached only from main-thread
// posts, so finished needs no lock.
struct FollowingSheet::Pending {
    std::function<void(WebAuthOutcome)> done;
    bool finished = false;

    void finish(WebAuthOutcome outcome) {
        if (!finished) {
            finished = true;
            done(std::move(outcome));
        }
    }
};

FollowingSheet::FollowingSheet(const Config& config, std::function<bool()> answer)
    : config_(config), answer_(std::move(answer)) {}

FollowingSheet::~FollowingSheet() {
    cancel();
}

std::optional<std::string> FollowingSheet::follow(const Config& config, const std::string& url,
                                                  const SheetStop& stop) {
    const HttpClient http(config);
    std::string next = url;
    for (int hop = 0; hop <= kMostHops; ++hop) {
        // The stop is tested before the https check, so a callback in the app's own scheme is
        // returned without ever being requested.
        if (stop.matches(next)) {
            return next;
        }
        if (!next.starts_with("https://")) {
            return std::nullopt;
        }
        HttpRequest request;
        request.url = next;
        request.timeout = std::chrono::seconds(30);
        request.maxBodyBytes = 4 << 20;
        const HttpResponse response = http.send(request);
        const auto location = response.header("Location");
        // Anything but a 3xx with a Location, such as an ordinary 200 page, ends the walk as if
        // the user closed the sheet.
        if (response.status < 300 || response.status > 399 || !location) {
            return std::nullopt;
        }
        next = resolved(next, std::string(*location));
    }
    return stop.matches(next) ? std::optional<std::string>(next) : std::nullopt;
}

bool FollowingSheet::open(const std::string& url, const SheetStop& stop,
                          std::function<void(WebAuthOutcome)> done) {
    // One sheet at a time. A sheet whose posted close has not yet run still counts as open here.
    if (pending_ && !pending_->finished) {
        return false;
    }
    auto pending = std::make_shared<Pending>();
    pending->done = std::move(done);
    pending_ = pending;
    if (!answer_ || !answer_()) {
        // Posted rather than called, so done never runs inside open().
        MainThread::post([pending] { pending->finish({}); });
        return true;
    }
    // config_ is captured by address and must outlive the task; url and stop are copied in.
    serviceTasks().submit([pending, config = &config_, url, stop] {
        WebAuthOutcome outcome;
        try {
            outcome.callback = follow(*config, url, stop);
        } catch (const HostError& error) {
            outcome.failure = error.message();
        } catch (const std::exception& error) {
            outcome.failure = error.what();
        }
        MainThread::post([pending, outcome = std::move(outcome)]() mutable {
            pending->finish(std::move(outcome));
        });
    });
    return true;
}

void FollowingSheet::cancel() {
    // pending_ is kept, so a later open() is refused until the posted close has run.
    if (pending_ && !pending_->finished) {
        // Closed now; whatever the walk still finds is dropped.
        auto pending = pending_;
        MainThread::post([pending] { pending->finish({}); });
    }
}

}  // namespace quillory
