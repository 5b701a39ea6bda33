/*
 * Builds a throw-away certificate authority with OpenSSL and issues server certificates from it.
 * The constructor makes a private temporary folder, generates a P-256 key, self-signs a CA:TRUE
 * certificate and writes it as PEM to ca.pem there. issue() then makes a fresh key and leaf
 * certificate on each call, takes the authority's subject as issuer, adds server extensions and
 * signs with the authority's key. Every OpenSSL failure goes through fail, which throws
 * std::runtime_error with the oldest queued OpenSSL error text appended. The destructor deletes
 * the folder, and shared() keeps one instance for the whole program.
 */
#include "fakes/TestAuthority.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <stdexcept>

namespace quillory::fakes {

namespace {

[[noreturn]] void fail(const std::string& what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error("test authority: " + what + ": " + text);
}

// Pointer-returning OpenSSL calls fail with null; the result is passed through so a call can be
// wrapped inline.
template <typename Pointer>
Pointer check(Pointer pointer, const char* what) {
    if (pointer == nullptr) {
        fail(what);
    }
    return pointer;
}

// Integer-returning OpenSSL calls report success as a positive value, so zero and negatives both
// count as failure.
void check(int result, const char* what) {
    if (result <= 0) {
        fail(what);
    }
}

// Each call makes a new key; no two certificates share one.
PrivateKey newKey() {
    return PrivateKey(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "key"));
}

// inet_pton returns 1 only for a complete textual address; the 16-byte buffer fits IPv6. The
// result picks "IP:" or "DNS:" in subjectAltName.
bool isAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    // The context carries issuer and subject so values such as "hash" and "keyid:always" can be
    // derived from their keys.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        check(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), "extension");
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext keeps its own copy, so the extension is freed here before the result is
    // checked, and it does not leak on failure.
    X509_EXTENSION_free(extension);
    check(added, "add extension");
}

// A certificate for `key` named `commonName`, valid from an hour ago for a day. `issuer` is
// null for the self-signed authority.
Certificate newCertificate(EVP_PKEY* key, const std::string& commonName) {
    Certificate certificate(check(X509_new(), "certificate"));
    X509* raw = certificate.get();
    // Version 2 is X.509 v3 (counted from zero), which extensions require.
    check(X509_set_version(raw, 2), "version");

    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial), "serial");
    // Clearing the top bit keeps the 64-bit serial positive once encoded as a DER integer.
    serial[0] &= 0x7f;
    BIGNUM* number = check(BN_bin2bn(serial, sizeof serial, nullptr), "serial");
    // The serial is written into the certificate's own field; the BIGNUM is freed before the check
    // so failure does not leak it.
    const ASN1_INTEGER* converted = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(raw));
    BN_free(number);
    check(converted, "serial");

    // Starting an hour back leaves the certificate valid even for a clock running slightly behind.
    check(X509_gmtime_adj(X509_getm_notBefore(raw), -3600), "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(raw), 24 * 3600), "not after");
    check(X509_set_pubkey(raw, key), "public key");
    X509_NAME* name = X509_get_subject_name(raw);
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0),
          "name");
    return certificate;
}

}  // namespace

TestAuthority::TestAuthority() {
    // mkdtemp rewrites the XXXXXX in place, hence the writable data(), and creates the folder
    // accessible only to its owner.
    std::string pattern = (std::filesystem::temp_directory_path() / "quillory-ca-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("test authority: cannot create " + pattern);
    }
    folder_ = pattern;
    certificateFile_ = folder_ / "ca.pem";

    key_ = newKey();
    certificate_ = newCertificate(key_.get(), "Quillory Test Authority");
    X509* raw = certificate_.get();
    // Issuer equal to subject makes the certificate self-signed.
    check(X509_set_issuer_name(raw, X509_get_subject_name(raw)), "issuer");
    addExtension(raw, raw, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(raw, raw, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(raw, raw, NID_subject_key_identifier, "hash");
    // Signing comes last: the signature covers every field set before it.
    check(X509_sign(raw, key_.get(), EVP_sha256()), "sign");

    BIO* file = check(BIO_new_file(certificateFile_.c_str(), "w"), "write CA file");
    const int written = PEM_write_bio_X509(file, raw);
    // The BIO is closed before the write result is checked so the handle is released either way.
    BIO_free(file);
    check(written, "write CA file");
}

TestAuthority::~TestAuthority() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(folder_, ignored);
}

TestAuthority& TestAuthority::shared() {
    // A function-local static is built on first call and destroyed at program exit.
    static TestAuthority authority;
    return authority;
}

ServerIdentity TestAuthority::issue(const std::vector<std::string>& hosts) const {
    if (hosts.empty()) {
        throw std::invalid_argument("test authority: a certificate needs a host name");
    }
    ServerIdentity identity{Certificate(), newKey()};
    // The first host becomes the common name; all hosts go into subjectAltName below.
    identity.certificate = newCertificate(identity.key.get(), hosts.front());
    X509* raw = identity.certificate.get();
    check(X509_set_issuer_name(raw, X509_get_subject_name(certificate_.get())), "issuer");

    std::string names;
    for (const auto& host : hosts) {
        names += (names.empty() ? "" : ",") + std::string(isAddress(host) ? "IP:" : "DNS:") + host;
    }
    addExtension(raw, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(raw, certificate_.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(raw, certificate_.get(), NID_ext_key_usage, "serverAuth");
    addExtension(raw, certificate_.get(), NID_subject_alt_name, names);
    addExtension(raw, certificate_.get(), NID_subject_key_identifier, "hash");
    // keyid:always takes the authority's subject key identifier, added in the constructor, through
    // the issuer in the context.
    addExtension(raw, certificate_.get(), NID_authority_key_identifier, "keyid:always");
    // Signed with the authority's key, not identity.key, so clients trusting ca.pem accept it.
    check(X509_sign(raw, key_.get(), EVP_sha256()), "sign");
    return identity;
}

}  // namespace quillory::fakes
