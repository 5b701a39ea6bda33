/*
 * Answers template downloads on the identity fake's server. The constructor installs a prefix
 * route that counts each call, then runs the override behaviour if one is set and serve()
 * otherwise. serve() checks the bearer token against the identity fake, then looks the id up first
 * among in-memory templates and then among files, answering 401, 404 or 200. A file is streamed by
 * a content provider that reads it block by block at the offsets the library asks for. add() and
 * addFile() keep each id in only one of the two maps.
 */
#include "fakes/FakeTemplateStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace quillory::fakes {

namespace {

// One download of a template kept on disk: the open file and the block it is sent through.
struct SentFile {
    int fd = -1;
    // Each read moves at most this 256 KiB block, so a large file never sits in memory whole.
    std::vector<char> block = std::vector<char>(256 * 1024);

    explicit SentFile(int descriptor) : fd(descriptor) {}
    // The provider's lambda shares this object, so the descriptor closes when the library drops
    // the provider.
    ~SentFile() { ::close(fd); }
    SentFile(const SentFile&) = delete;
    SentFile& operator=(const SentFile&) = delete;
};

}  // namespace

FakeTemplateStore::FakeTemplateStore(FakeIdentityService& identity) : identity_(identity) {
    identity_.server().onPrefix("GET", std::string(downloadPrefix), [this](Exchange& exchange) {
        // The override is copied under the lock and run after it is released, so a behaviour that
        // holds does not block add(), override() or calls().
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
    // Removing the id from the other map makes the latest add() or addFile() the one serve()
    // finds.
    fromFiles_.erase(id);
    templates_[id] = std::move(bytes);
}

void FakeTemplateStore::addFile(const std::string& id, std::filesystem::path path) {
    const std::lock_guard lock(mutex_);
    templates_.erase(id);
    fromFiles_[id] = std::move(path);
}

void FakeTemplateStore::override(Behaviour behaviour) {
    const std::lock_guard lock(mutex_);
    override_ = std::move(behaviour);
}

void FakeTemplateStore::clearOverride() {
    // An empty behaviour makes the route fall back to serve().
    override(nullptr);
}

// Bypasses any override, so an override can delegate to the real answer.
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
    // "/store/download/t1" gives id "t1".
    const std::string id = exchange.request.path.substr(downloadPrefix.size());
    std::string bytes;
    std::filesystem::path file;
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = templates_.find(id); found != templates_.end()) {
            // The bytes are copied so the reply is built after the lock is released.
            bytes = found->second;
        } else if (const auto onDisk = fromFiles_.find(id); onDisk != fromFiles_.end()) {
            file = onDisk->second;
        } else {
            exchange.replyJson({{"error", "not-found"}}, 404);
            return;
        }
    }
    if (!file.empty()) {
        serveFile(exchange, file);
        return;
    }
    exchange.reply(200, std::move(bytes), "application/pdf");
}

void FakeTemplateStore::serveFile(Exchange& exchange, const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A file that is missing or cannot be read gets the same 404 as an unknown id.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        exchange.replyJson({{"error", "not-found"}}, 404);
        return;
    }
    auto sent = std::make_shared<SentFile>(fd);
    exchange.response.status = 200;
    // The length is the file's size at the moment it is opened.
    exchange.response.set_content_provider(
        static_cast<std::size_t>(info.st_size), "application/pdf",
        [sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // pread reads at the requested offset without moving a shared file position, so the
            // library may ask for any offset.
            const ssize_t got = ::pread(sent->fd, sent->block.data(),
                                        std::min(length, sent->block.size()),
                                        static_cast<off_t>(offset));
            // A file that shrank since the head was sent: the connection is cut.
            return got > 0 && sink.write(sent->block.data(), static_cast<std::size_t>(got));
        });
}

}  // namespace quillory::fakes
