#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/WebAuthSheet.h"

namespace quillory {

struct Config;

// The web-authentication sheet of a window without a browser (the headless bridge): it loads
// the authorization URL with plain GETs, no cookies, and follows each redirect's Location over
// https, at most 10 hops, until a Location is one the stop names (never fetched). Any other final answer
// counts as the user closing the sheet; a transport failure ends it with the failure's text.
// Whether a sheet is followed at all is asked of `answer` (false: the user closes it at once).
// Main thread; the requests run on the service tasks.
class FollowingSheet final : public WebAuthSheet {
  public:
    FollowingSheet(const Config& config, std::function<bool()> answer);
    ~FollowingSheet() override;

    bool open(const std::string& url, const SheetStop& stop,
              std::function<void(WebAuthOutcome)> done) override;
    void cancel() override;

    // The walk itself, on the calling thread: the callback URL, or none when the chain ends
    // elsewhere. Transport failures are thrown.
    static std::optional<std::string> follow(const Config& config, const std::string& url,
                                             const SheetStop& stop);

  private:
    struct Pending;
    const Config& config_;
    std::function<bool()> answer_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace quillory
