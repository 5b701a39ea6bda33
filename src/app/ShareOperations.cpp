#include "app/ShareOperations.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/AccountVault.h"
#include "app/WindowPort.h"
#include "core/Arguments.h"
#include "core/Base64.h"
#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Uuid.h"
#include "library/LibraryScanner.h"
#include "library/NotebookFiles.h"

namespace quillory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kBadSource = "Bản gốc không hợp lệ.";
constexpr const char* kCannotShare = "Không thể chia sẻ tệp xuất.";
constexpr const char* kBadContent = "Nội dung tệp xuất không hợp lệ.";
constexpr const char* kNotUtf8 = "Tệp Markdown không phải UTF-8.";

constexpr std::size_t kLongestName = 110;

// A temporary share folder: removed with its content when the last holder lets go, so a dialog
// that closes, fails or is never shown cannot leave it behind.
class ShareFolder {
  public:
    explicit ShareFolder(fs::path folder) : folder_(std::move(folder)) {}
    ~ShareFolder() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    ShareFolder(const ShareFolder&) = delete;
    ShareFolder& operator=(const ShareFolder&) = delete;

  private:
    fs::path folder_;
};

// Main thread: offers `file` in the window's share dialog and replies when it closes. `folder`
// is the file's temporary share folder.
void present(const std::shared_ptr<WindowPort>& window, const fs::path& file,
             std::shared_ptr<ShareFolder> folder, const BridgeReply& reply) {
    window->shareFile(
        file, [folder = std::move(folder), reply](WindowPort::ShareOutcome outcome) mutable {
            folder.reset();
            if (outcome.error) {
                reply.reject(*outcome.error);
            } else {
                reply.resolve(outcome.completed);
            }
        });
}

// Offers `file` from the main thread; its folder goes when the dialog closes.
void presentLater(std::shared_ptr<WindowPort> window, fs::path file, const BridgeReply& reply) {
    auto folder = std::make_shared<ShareFolder>(file.parent_path());
    MainThread::post([window = std::move(window), file = std::move(file),
                      folder = std::move(folder),
                      reply]() mutable { present(window, file, std::move(folder), reply); });
}

// Writes `bytes` as `name` in a fresh temporary share folder; returns the file's path.
fs::path writeShareFile(const NotebookFiles& files, const std::string& name,
                        std::span<const std::uint8_t> bytes) {
    const fs::path folder = files.locations().tempFolder / Uuid::random().uppercase();
    try {
        files::ensurePrivateDirectory(folder);
        files::writeAtomically(folder / name, bytes);
    } catch (const HostError&) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return folder / name;
}

// The request's "scope" is the current scope.
bool currentScopeNamed(const json& request) {
    const auto* scope = args::string(request, "scope");
    return scope != nullptr && *scope == currentScope();
}

bool startsWith(const std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint8_t> head) {
    return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// Checks of "exportArchive"; returns the file name and the bytes.
std::pair<std::string, std::vector<std::uint8_t>> sourceZip(const json& request) {
    if (!currentScopeNamed(request)) {
        throw filesIssue(kBadSource);
    }
    const auto* text = args::string(request, "base64");
    auto bytes = text != nullptr ? base64::decode(*text) : std::nullopt;
    if (!bytes || !startsWith(*bytes, {0x50, 0x4B, 0x03, 0x04})) {
        throw filesIssue(kBadSource);
    }
    const auto* variant = args::string(request, "variant");
    return {variant != nullptr && *variant == "edited" ? "Quillory.zip" : "Quillory-original.zip",
            std::move(*bytes)};
}

// A file name that is one plain path component with the extension `type`.
bool acceptableName(std::string_view name, std::string_view type) {
    if (name.empty() || name.starts_with(".") ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        args::characterCount(name) > kLongestName) {
        return false;
    }
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot + 1) == type;
}

// Checks of "shareDocument"; returns the file name and the bytes.
std::pair<std::string, std::vector<std::uint8_t>> exportedDocument(const json& request) {
    static constexpr std::array<std::string_view, 5> kTypes = {"pdf", "png", "docx", "md", "apkg"};
    const auto* type = args::string(request, "type");
    const auto* name = args::string(request, "name");
    const auto* text = args::string(request, "base64");
    if (!currentScopeNamed(request) || type == nullptr ||
        std::find(kTypes.begin(), kTypes.end(), *type) == kTypes.end() || name == nullptr ||
        !acceptableName(*name, *type) || text == nullptr) {
        throw filesIssue(kCannotShare);
    }
    auto bytes = base64::decode(*text);
    if (!bytes || bytes->empty()) {
        throw filesIssue(kCannotShare);
    }
    if (*type == "md") {
        const std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!LibraryScanner::validUtf8(content)) {
            throw filesIssue(kNotUtf8);
        }
    } else {
        const bool signatureMatches =
            *type == "pdf"   ? startsWith(*bytes, {0x25, 0x50, 0x44, 0x46})
            : *type == "png" ? startsWith(*bytes, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})
                             : startsWith(*bytes, {0x50, 0x4B, 0x03, 0x04});
        if (!signatureMatches) {
            throw filesIssue(kBadContent);
        }
    }
    return {*name, std::move(*bytes)};
}

// Runs `prepare` on the files queue, then offers the file it returns from the main thread. A
// failure of `prepare` is the reply.
void prepareAndPresent(std::shared_ptr<WindowPort> window, const BridgeReply& reply,
                       std::function<fs::path()> prepare) {
    NotebookFiles::work().submit([window = std::move(window), reply, prepare = std::move(prepare)] {
        fs::path file;
        BridgeOutcome outcome = BridgeOutcome::of([&] {
            file = prepare();
            return nullptr;
        });
        if (outcome.error) {
            reply.settle(std::move(outcome));
            return;
        }
        presentLater(window, std::move(file), reply);
    });
}

// "export": the archive is written on the files queue, then offered from the main thread.
void shareLibrary(const std::string&, const json& request, const WindowContext& context,
                  const BridgeReply& reply) {
    prepareAndPresent(context.window, reply,
                      [files = context.files, text = args::stringOr(request, "text", ""),
                       scope = args::stringOr(request, "scope", "")] {
                          return files->exportBackup(text, scope);
                      });
}

// "exportArchive" and "shareDocument": the request's file is checked and written on the files
// queue (the scope read may wait for the keyring, the bytes may be large), then offered from
// the main thread.
void shareRequestFile(const std::string& op, const json& request, const WindowContext& context,
                      const BridgeReply& reply) {
    prepareAndPresent(context.window, reply, [op, request, files = context.files] {
        auto [name, bytes] = op == "exportArchive" ? sourceZip(request) : exportedDocument(request);
        return writeShareFile(*files, name, bytes);
    });
}

}  // namespace

void saveCopy(const fs::path& file, const fs::path& target,
              std::function<void(WindowPort::ShareOutcome)> done) {
    NotebookFiles::work().submit([file, target, done = std::move(done)]() mutable {
        BridgeOutcome copied = BridgeOutcome::of([&] {
            files::copyAtomically(file, target, FileKind::userDocument);
            return nullptr;
        });
        MainThread::post([done = std::move(done), copied = std::move(copied)] {
            done(WindowPort::ShareOutcome{!copied.error, copied.error});
        });
    });
}

void addShareOperations(BridgeServices& services) {
    services.windowOperations["export"] = shareLibrary;
    services.windowOperations["exportArchive"] = shareRequestFile;
    services.windowOperations["shareDocument"] = shareRequestFile;
}

}  // namespace quillory
