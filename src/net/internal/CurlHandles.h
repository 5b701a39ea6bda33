#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/HostError.h"

// Owning wrappers for the libcurl handles of one transfer.
namespace quillory::detail {

struct FreeEasy {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, FreeEasy>;

class StringList {
  public:
    void append(const std::string& text) {
        curl_slist* head = curl_slist_append(head_.get(), text.c_str());
        if (head == nullptr) {
            throw std::bad_alloc();
        }
        if (!head_) {
            head_.reset(head);
        }
    }
    curl_slist* get() const { return head_.get(); }
    bool empty() const { return !head_; }

  private:
    struct FreeList {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, FreeList> head_;
};

// Idle multi handles kept between transfers. A multi handle owns its connection cache, so a
// transfer that takes one back reuses the open connection (and its TLS session) that an earlier
// transfer left there instead of paying a new handshake. Each handle serves one transfer at a
// time; the pool hands them from thread to thread under its lock.
class MultiPool {
  public:
    // At most `idle` handles are kept; more are closed when given back.
    explicit MultiPool(std::size_t idle = 4) : idle_(idle) {}
    ~MultiPool() {
        for (CURLM* multi : handles_) {
            curl_multi_cleanup(multi);
        }
    }
    MultiPool(const MultiPool&) = delete;
    MultiPool& operator=(const MultiPool&) = delete;

    // An idle handle, or nullptr when there is none.
    CURLM* take() {
        const std::lock_guard lock(mutex_);
        if (handles_.empty()) {
            return nullptr;
        }
        CURLM* multi = handles_.back();
        handles_.pop_back();
        return multi;
    }
    void give(CURLM* multi) {
        {
            const std::lock_guard lock(mutex_);
            if (handles_.size() < idle_) {
                handles_.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }

  private:
    const std::size_t idle_;
    std::mutex mutex_;
    std::vector<CURLM*> handles_;  // guarded by mutex_
};

// The multi handle of one transfer: its own, or one borrowed from `pool`. Either way the
// transfer has it alone, which lets the cancellation wake the wait at once.
class MultiTransfer {
  public:
    MultiTransfer(CURL* easy, MultiPool* pool) : pool_(pool), easy_(easy) {
        multi_ = pool_ != nullptr ? pool_->take() : nullptr;
        if (multi_ == nullptr) {
            multi_ = curl_multi_init();
        }
        if (multi_ == nullptr) {
            throw std::bad_alloc();
        }
        const CURLMcode code = curl_multi_add_handle(multi_, easy_);
        if (code != CURLM_OK) {
            curl_multi_cleanup(multi_);
            throw platformError("libcurl", curl_multi_strerror(code), static_cast<int>(code));
        }
    }
    ~MultiTransfer() {
        // A transfer removed before it finished closes its connection; a finished one leaves
        // it in the handle's cache for the next borrower.
        curl_multi_remove_handle(multi_, easy_);
        if (pool_ != nullptr) {
            pool_->give(multi_);
        } else {
            curl_multi_cleanup(multi_);
        }
    }
    MultiTransfer(const MultiTransfer&) = delete;
    MultiTransfer& operator=(const MultiTransfer&) = delete;

    CURLM* get() const { return multi_; }

  private:
    MultiPool* pool_;
    CURLM* multi_ = nullptr;
    CURL* easy_;
};

}  // namespace quillory::detail
