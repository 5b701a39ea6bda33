#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "net/HttpClient.h"

namespace quillory {

struct Config;

// Fetches an image the user dragged in from a web page: https only, by DNS name, no redirect
// followed, 20 s without progress at most, an image type the page can show, 10 MiB at most.
// Only public internet addresses are connected to (checked on the connection itself), unless
// the configuration's droppedImages.allowPrivateAddresses says otherwise (tests).
class DroppedImageReader {
  public:
    explicit DroppedImageReader(const Config& config);

    // {"type": the lower-cased image type, "data": base64 of the bytes}. Throws HostError with
    // the reply text; transport failures with libcurl's words.
    nlohmann::json read(const std::string& address) const;

    static constexpr std::uint64_t kLargestImage = 10'485'760;

  private:
    HttpClient client_;
    bool allowPrivateAddresses_;
};

}  // namespace quillory
