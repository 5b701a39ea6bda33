#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "fakes/FakeIdentityService.h"
#include "fakes/FakeServer.h"

namespace quillory::fakes {

// The deployment's template store as the host's download sees it: GET
// "/store/download/<id>" on the account web site (served by the identity fake's server), with
// "Authorization: Bearer <ID token>" checked against the identity fake. A known template is
// streamed as "application/pdf" with its length declared; an unknown id gets 404, a missing or
// invalid token 401 ({"error": …} JSON, as the store's functions answer). Other answers (302,
// HTML, cut, stall, oversized) are arranged with override(). A large template can be served
// from a file on disk, read as it is sent, so that the fake holds no copy of it in memory.
class FakeTemplateStore {
  public:
    static constexpr std::string_view downloadPrefix = "/store/download/";

    // Installs the route on `identity`'s server, which must outlive the fake.
    explicit FakeTemplateStore(FakeIdentityService& identity);

    // Serves `bytes` as template `id`.
    void add(const std::string& id, std::string bytes);
    // Serves the file at `path` as template `id`, read in small blocks while it is sent; its
    // length is the file's size when a download asks. The file must stay while it is served.
    void addFile(const std::string& id, std::filesystem::path path);
    // Answers every download with `behaviour` until cleared; handler() is the real answer.
    void override(Behaviour behaviour);
    void clearOverride();
    Behaviour handler();
    // Downloads that reached the store (overridden ones included).
    std::size_t calls() const;

  private:
    void serve(Exchange& exchange);
    static void serveFile(Exchange& exchange, const std::filesystem::path& path);

    FakeIdentityService& identity_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> templates_;            // guarded by mutex_
    std::map<std::string, std::filesystem::path> fromFiles_;  // guarded by mutex_
    Behaviour override_;                                      // guarded by mutex_
    std::size_t calls_ = 0;                                   // guarded by mutex_
};

}  // namespace quillory::fakes
