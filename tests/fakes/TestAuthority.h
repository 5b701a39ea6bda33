#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillory::fakes {

struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, FreeCertificate>;
using PrivateKey = std::unique_ptr<EVP_PKEY, FreeKey>;

// A server certificate and its key.
struct ServerIdentity {
    Certificate certificate;
    PrivateKey key;
};

// A throw-away certificate authority (EC P-256, valid for a day) whose certificate is written
// as PEM into a private temporary folder; the folder goes away with the object. Tests trust it
// through Config::extraCA = certificateFile().
class TestAuthority {
  public:
    TestAuthority();
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority every fake server uses unless told otherwise; made on first use and
    // removed when the test program exits.
    static TestAuthority& shared();

    const std::filesystem::path& certificateFile() const { return certificateFile_; }

    // A certificate for `hosts` (DNS names, or IP addresses) signed by this authority.
    ServerIdentity issue(const std::vector<std::string>& hosts) const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path certificateFile_;
    Certificate certificate_;
    PrivateKey key_;
};

}  // namespace quillory::fakes
