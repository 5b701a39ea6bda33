#include "net/internal/TrustStore.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <utility>

#include "net/internal/ExtraAuthorities.h"

namespace quillory::detail {

namespace {

struct FreeStore {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// The system's authorities where libcurl would have read them, with the verification flags
// libcurl sets on the store it fills itself.
std::unique_ptr<X509_STORE, FreeStore> systemStore() {
    std::unique_ptr<X509_STORE, FreeStore> store(X509_STORE_new());
    if (!store) {
        return nullptr;
    }
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    if (curl->cainfo != nullptr && X509_STORE_load_file(store.get(), curl->cainfo) != 1) {
        return nullptr;
    }
    if (curl->capath != nullptr && X509_STORE_load_path(store.get(), curl->capath) != 1) {
        return nullptr;
    }
    // Chains are built from the trusted store first, so that a legacy intermediate sent by a
    // server does not lead verification astray; a trusted intermediate may end a chain.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

}  // namespace

TrustStore::TrustStore(std::shared_ptr<const ExtraAuthorities> extra) : extra_(std::move(extra)) {}

TrustStore::~TrustStore() {
    X509_STORE_free(store_);
}

X509_STORE* TrustStore::store() noexcept {
    const std::lock_guard lock(mutex_);
    if (store_ == nullptr) {
        auto built = systemStore();
        if (built && (!extra_ || extra_->addTo(built.get()))) {
            store_ = built.release();
        }
        ERR_clear_error();
    }
    return store_;
}

CURLcode TrustStore::install(CURL*, void* sslContext, void* self) noexcept {
    X509_STORE* store = static_cast<TrustStore*>(self)->store();
    if (store == nullptr || X509_STORE_up_ref(store) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    // The context takes the new reference and drops the empty store libcurl gave it.
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
    return CURLE_OK;
}

}  // namespace quillory::detail
