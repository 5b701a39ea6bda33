#include "fakes/FakeTemplateStore.h"

#include <utility>

namespace quillory::fakes {

FakeTemplateStore::FakeTemplateStore(FakeIdentityService& identity) : identity_(identity) {
    identity_.server().onPrefix("GET", std::string(downloadPrefix), [this](Exchange& exchange) {
        Behaviour chosen;
        {
            const std::lock_guard lock(mutex_);
            ++calls_;
            chosen = override_;
        }
        if (chosen) {
            chosen(exchange);
        } else {
            serve(exchange);
        }
    });
}

void FakeTemplateStore::add(const std::string& id, std::string bytes) {
    const std::lock_guard lock(mutex_);
    templates_[id] = std::move(bytes);
}

void FakeTemplateStore::override(Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    override_ = std::move(behaviour);
}

void FakeTemplateStore::clearOverride() {
    override(nullptr);
}

Behaviour FakeTemplateStore::handler() {
    return [this](Exchange& exchange) {
        serve(exchange);
    };
}

std::size_t FakeTemplateStore::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

void FakeTemplateStore::serve(Exchange& exchange) {
    const auto authorization = exchange.request.header("Authorization");
    const std::string bearer = "Bearer ";
    if (!authorization || !authorization->starts_with(bearer) ||
        !identity_.uidOf(std::string_view(*authorization).substr(bearer.size()))) {
        exchange.replyJson({{"error", "unauthenticated"}}, 401);
        return;
    }
    const std::string id = exchange.request.path.substr(downloadPrefix.size());
    std::string bytes;
    {
        const std::lock_guard lock(mutex_);
        const auto found = templates_.find(id);
        if (found == templates_.end()) {
            exchange.replyJson({{"error", "not-found"}}, 404);
            return;
        }
        bytes = found->second;
    }
    exchange.reply(200, std::move(bytes), "application/pdf");
}

}  // namespace quillory::fakes
