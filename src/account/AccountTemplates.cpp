// Template PDFs from the deployment's template store, downloaded with the signed-in account's ID
// token for the library's template import.

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "account/AccountService.h"
#include "account/AccountVault.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Uuid.h"

namespace quillory {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInvalidTemplate = "Mẫu không hợp lệ.";
constexpr const char* kSignInForTemplate = "Hãy đăng nhập lại để tải mẫu.";
constexpr const char* kNotDownloaded = "Chưa tải được mẫu. Hãy thử lại.";
constexpr const char* kSessionChanged = "Phiên tải mẫu đã thay đổi.";
// The import's own text for a file that is not the size the page announced.
constexpr const char* kIncomplete = "Tệp tải về chưa đầy đủ. Hãy tải lại.";

constexpr auto kTemplateWait = 180s;
constexpr std::size_t kLongestTemplateId = 96;

// ^[a-z0-9][a-z0-9-]*$, at most 96 characters.
bool isTemplateId(std::string_view id) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    };
    return !id.empty() && id.size() <= kLongestTemplateId && id.front() != '-' &&
           std::all_of(id.begin(), id.end(), allowed);
}


}  // namespace

SavedFile AccountService::downloadTemplate(const std::string& id, const std::string& scope,
                                          std::int64_t bytes) {
    if (!isTemplateId(id) || bytes < 1) {
        throw AccountVault::issue(kInvalidTemplate);
    }
    const std::string url = templateStore_ + "/download/" + id;
    std::int64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        generation = generation_;
    }
    // Always a fresh ID token: the store never sees one about to expire.
    const NotebookLogin login = current(scope, true);

    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) {
        throw platformError("file", error.message(), error.value());
    }
    RemovedWhenDone file(folder / (Uuid::random().uppercase() + ".pdf"));

    HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + login.token}};
    request.timeout = kTemplateWait;
    request.saveTo = file.path();
    // The import checks the digest, and files the template for good: both start on the way.
    request.sha256 = true;
    request.durable = true;
    // The page announced the size: a longer answer is not the template and must not fill the
    // disk first.
    request.maxBodyBytes = static_cast<std::uint64_t>(bytes);
    // The head is judged before any byte is stored.
    request.onHead = [](const HttpResponseHead& head) {
        if (head.status == 401) {
            throw AccountVault::issue(kSignInForTemplate);
        }
        if (head.status != 200) {
            throw AccountVault::issue(kNotDownloaded);
        }
        if (head.mimeType != "application/pdf") {
            throw AccountVault::issue(kSessionChanged);
        }
    };
    std::string digest;
    try {
        digest = client_.send(request).sha256;
    } catch (const HttpClient::BodyTooLarge&) {
        throw AccountVault::issue(kIncomplete);
    }

    const std::lock_guard lock(mutex_);
    if (generation != generation_ || currentScopeLocked() != scope) {
        throw AccountVault::issue(kSessionChanged);
    }
    return {file.release(), std::move(digest)};
}

}  // namespace quillory
