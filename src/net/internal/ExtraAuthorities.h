#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace quillory::detail {

// The certificates of an extra CA file, trusted in addition to the system's authorities.
class ExtraAuthorities {
  public:
    // Reads every PEM certificate in `file`; throws HostError when the file cannot be read,
    // a certificate is malformed, or there is none.
    explicit ExtraAuthorities(const std::filesystem::path& file);

    // Adds the certificates to `store`; false when OpenSSL refuses one (one already there is
    // no refusal).
    bool addTo(X509_STORE* store) const noexcept;

  private:
    struct FreeCertificate {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    std::vector<std::unique_ptr<X509, FreeCertificate>> certificates_;
};

}  // namespace quillory::detail
