/*
 * Fetches an image dropped from a web page, once the address passes `links::droppableImage`. The
 * status, type and declared length are checked as soon as the headers arrive, so a bad response is
 * refused before its body is read. The body is capped at `kLargestImage`. Unless private addresses
 * are allowed, each peer is checked with `isPublicAddress`. Refused addresses and oversize bodies
 * become reply texts, and the image comes back as its type plus base64 data.
 */
#include "app/DroppedImageReader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "app/LinkRules.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "core/HostError.h"
#include "net/PeerAddress.h"

namespace quillory {

namespace {

constexpr const char* kDragImage = "Hãy kéo tệp ảnh hoặc ảnh từ trang HTTPS.";
constexpr const char* kNoImage = "Liên kết không trả về ảnh hợp lệ dưới 10 MB.";
constexpr const char* kTooLarge = "Ảnh vượt 10 MB.";

// The response type must match one of these entries exactly.
constexpr std::array<std::string_view, 7> kImageTypes = {
    "image/png", "image/jpeg", "image/webp", "image/avif", "image/gif", "image/heic", "image/heif"};

}  // namespace

DroppedImageReader::DroppedImageReader(const Config& config)
    : client_(config), allowPrivateAddresses_(config.allowPrivateDroppedImages) {}

nlohmann::json DroppedImageReader::read(const std::string& address) const {
    const auto url = links::droppableImage(address);
    if (!url) {
        throw accountIssue(kDragImage);
    }
    HttpRequest request{
        .url = *url,
        .headers = {{"Accept", "image/*"}},
        .timeout = std::chrono::seconds(20),
        .maxBodyBytes = kLargestImage,
        .onHead =
            [](const HttpResponseHead& head) {
                const bool image = std::find(kImageTypes.begin(), kImageTypes.end(),
                                             head.mimeType) != kImageTypes.end();
                // For example, status 304, a "text/html" type or a declared length of 20 MiB each
                // fail here. When no length is declared, the body cap set above applies instead.
                if (head.status < 200 || head.status > 299 || !image ||
                    (head.declaredLength && *head.declaredLength > kLargestImage)) {
                    throw accountIssue(kNoImage);
                }
            },
    };
    if (!allowPrivateAddresses_) {
        // `acceptPeer` is set only when private addresses are disallowed; without it the client
        // connects to any address.
        request.acceptPeer = [](const sockaddr* peer) {
            return isPublicAddress(peer);
        };
    }
    HttpResponse response;
    try {
        response = client_.send(request);
    } catch (const HttpClient::AddressRefused&) {
        throw accountIssue(kDragImage);
    } catch (const HttpClient::BodyTooLarge&) {
        throw accountIssue(kTooLarge);
    }
    return {{"type", response.mimeType}, {"data", base64::encode(response.body)}};
}

}  // namespace quillory
