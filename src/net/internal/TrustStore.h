#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>

namespace quillory::detail {

class ExtraAuthorities;

// The authorities one client verifies every peer against: the system's, from the CA bundle and
// folder libcurl was built to use, and those of the extra CA file when there is one. The store
// is built at the first handshake and shared by every later connection of the client, so the
// system bundle (a few hundred certificates) is parsed once instead of once per connection.
// Verification itself stays libcurl's and OpenSSL's: peer and host name are always checked.
class TrustStore {
  public:
    // `extra` may be null.
    explicit TrustStore(std::shared_ptr<const ExtraAuthorities> extra);
    ~TrustStore();
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    // A CURLOPT_SSL_CTX_FUNCTION that gives the connection's context the shared store. The
    // handle must have CURLOPT_CAINFO and CURLOPT_CAPATH set to null so that libcurl loads no
    // authorities of its own first. Fails with CURLE_SSL_CACERT_BADFILE when the system's
    // authorities cannot be read, as libcurl does; the next connection tries again.
    static CURLcode install(CURL* easy, void* sslContext, void* self) noexcept;

  private:
    // The built store (one reference owned here), or null when it cannot be built.
    X509_STORE* store() noexcept;

    std::shared_ptr<const ExtraAuthorities> extra_;
    std::mutex mutex_;
    X509_STORE* store_ = nullptr;  // guarded by mutex_ until built, then only read
};

}  // namespace quillory::detail
