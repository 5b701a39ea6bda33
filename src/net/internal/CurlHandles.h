#pragma once

#include <curl/curl.h>

#include <memory>
#include <new>
#include <string>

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

// A multi handle of its own for one transfer: it lets the cancellation wake the wait at once.
class MultiTransfer {
  public:
    explicit MultiTransfer(CURL* easy) : multi_(curl_multi_init()), easy_(easy) {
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
        curl_multi_remove_handle(multi_, easy_);
        curl_multi_cleanup(multi_);
    }
    MultiTransfer(const MultiTransfer&) = delete;
    MultiTransfer& operator=(const MultiTransfer&) = delete;

    CURLM* get() const { return multi_; }

  private:
    CURLM* multi_;
    CURL* easy_;
};

}  // namespace quillory::detail
