/*
 * Reads the CA file whole and parses its PEM certificates one by one from a memory BIO into owned
 * X509 objects. It uses the last OpenSSL error to tell a clean end of text from a broken
 * certificate. addTo() puts them into a store. Both clear the OpenSSL error queue, so their errors
 * do not reach later checks.
 */
#include "net/internal/ExtraAuthorities.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <string>

#include "core/Files.h"
#include "core/HostError.h"

namespace quillory::detail {

namespace {

struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string openSslMessage(unsigned long error) {
    char text[256] = {};
    ERR_error_string_n(error, text, sizeof text);
    return text;
}

}  // namespace

ExtraAuthorities::ExtraAuthorities(const std::filesystem::path& file) {
    const std::string pem = files::readAll(file);
    // BIO_new_mem_buf takes an int length, so a larger size could not be passed.
    if (pem.size() > INT_MAX) {
        throw platformError("OpenSSL", "The CA file " + file.string() + " is too large");
    }
    const std::unique_ptr<BIO, FreeBio> input(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!input) {
        throw platformError("OpenSSL", openSslMessage(ERR_get_error()));
    }
    // Without this, an earlier error still queued would be mistaken for a parse failure below.
    ERR_clear_error();
    while (X509* certificate = PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)) {
        certificates_.emplace_back(certificate);
    }
    // The loop ends with "no start line" at the end of the text; anything else is a broken
    // certificate.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error != 0 &&
        !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)) {
        throw platformError("OpenSSL", file.string() + ": " + openSslMessage(error),
                            static_cast<int>(ERR_GET_REASON(error)));
    }
    // An empty file also ends on "no start line", so it passes the check above and is refused
    // here.
    if (certificates_.empty()) {
        throw platformError("OpenSSL", "No certificate in " + file.string());
    }
}

bool ExtraAuthorities::addTo(X509_STORE* store) const noexcept {
    for (const auto& certificate : certificates_) {
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            const unsigned long error = ERR_peek_last_error();
            // A certificate already in the store counts as added, and the loop goes on to the next
            // one.
            if (ERR_GET_REASON(error) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                ERR_clear_error();
                return false;
            }
        }
    }
    ERR_clear_error();
    return true;
}

}  // namespace quillory::detail
