/*
 * Routes one window's library requests (PDF imports, daily backup, load, save and the PDF service)
 * to the library file that storage() resolves for a scope, and storage() refuses any scope but the
 * current one. save() checks the new text's version and revision against the file on disk under a
 * lock shared with other processes. It then remembers what it wrote in written_, so the next save
 * can skip rereading the file while its identity string is unchanged. PDF requests first pass
 * guardPdfScope, which drops foreign imports and the open document after an account switch.
 * exportBackup and importTemplate stage files in the temporary folder or the PDF store.
 */
#include "library/NotebookFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "account/AccountVault.h"
#include "core/Arguments.h"
#include "core/Digest.h"
#include "core/Uuid.h"
#include "library/DailyNotebookBackup.h"
#include "library/LibraryScanner.h"
#include "library/NotebookPDFImports.h"
#include "library/NotebookPDFStore.h"
#include "library/PdfReadability.h"
#include "library/PdfService.h"

namespace quillory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUnsupported = "Thao tác chưa được hỗ trợ.";
constexpr const char* kOtherAccount =
    "Tài khoản đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.";
constexpr const char* kInvalidLibrary = "Dữ liệu sổ không hợp lệ.";
constexpr const char* kChangedElsewhere =
    "Thư viện đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại.";
constexpr const char* kNoVersion = "Không tìm thấy phiên bản thư viện cần lưu.";
constexpr const char* kSwitchedAccount = "Thư viện đã chuyển tài khoản.";
constexpr const char* kInvalidArchive = "Bản sao thư viện không hợp lệ.";
constexpr const char* kIncompleteDownload = "Tệp tải về chưa đầy đủ. Hãy tải lại.";

constexpr std::array kImportNames = {"pdfImportBegin", "pdfImportChunk", "pdfImportFinish",
                                     "pdfImportAbort", "pdfReadChunk"};
constexpr std::array kDailyNames = {"dailyStatus", "dailyStop", "dailyRun"};

template <std::size_t N>
bool oneOf(const std::string& op, const std::array<const char*, N>& names) {
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return op == name; });
}

// A uid names a folder under "Accounts": it must be one plain folder name, so that no account
// can name another's folder or the guest library.
bool plainFolderName(std::string_view name) {
    // "abc" passes, while "", "..", "a/b" and a name holding a NUL byte are refused. The explicit
    // length 2 keeps the NUL in the searched set; a plain "/\0" view would stop before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The file's device, inode, size and change times: any replacement or rewrite changes it.
std::optional<std::string> identityOf(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return std::nullopt;
    }
    // Gives e.g. "16777220:42:1200:<mtime s>.<ns>:<ctime s>.<ns>". A missing file gives none,
    // which never equals a remembered identity.
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
           std::to_string(info.st_ctim.tv_nsec);
}

// Removes a folder with everything in it when dropped, unless kept.
class FolderCleanup {
  public:
    explicit FolderCleanup(fs::path folder) : folder_(std::move(folder)) {}
    ~FolderCleanup() {
        if (!kept_) {
            // Errors are swallowed because this runs in a destructor, possibly during unwinding
            // from an earlier throw.
            std::error_code ignored;
            fs::remove_all(folder_, ignored);
        }
    }
    FolderCleanup(const FolderCleanup&) = delete;
    FolderCleanup& operator=(const FolderCleanup&) = delete;
    void keep() { kept_ = true; }

  private:
    fs::path folder_;
    bool kept_ = false;
};

}  // namespace

NotebookFiles::NotebookFiles(Locations locations)
    : NotebookFiles(std::move(locations), std::make_unique<PdfService>()) {}

NotebookFiles::NotebookFiles(Locations locations, std::unique_ptr<PdfService> pdf)
    : imports_(std::make_unique<NotebookPDFImports>(locations.tempFolder)),
      pdf_(std::move(pdf)),
      locations_(std::move(locations)),
      scanner_(std::make_unique<LibraryScanner>()) {}

NotebookFiles::~NotebookFiles() = default;

SerialQueue& NotebookFiles::work() {
    // Allocated once and never deleted, so the queue is never destroyed, even at exit.
    static auto* queue = new SerialQueue("app.quillory.ipad.files");
    return *queue;
}

json NotebookFiles::perform(const std::string& op, const json& request) {
    // Any op beginning with "pdf" passes the scope guard first, whichever route then serves it.
    if (op.starts_with("pdf")) {
        guardPdfScope(request);
    }
    // Every import name starts with "pdf", so guardPdfScope has already required a "scope" equal
    // to the current one. The empty default below never takes effect.
    if (oneOf(op, kImportNames)) {
        const std::string scope = args::stringOr(request, "scope", "");
        const fs::path library = storage(scope);
        return imports_->perform(op, request, scope, library);
    }
    if (oneOf(op, kDailyNames)) {
        const fs::path library = storage(args::stringOr(request, "scope", guestScope));
        if (op == "dailyStatus") {
            return DailyNotebookBackup::status(library);
        }
        if (op == "dailyStop") {
            DailyNotebookBackup::stop(library);
            return true;
        }
        // The bool result goes back as a JSON true or false.
        return DailyNotebookBackup::run(library, args::boolean(request, "force").value_or(false));
    }
    if (op == "load") {
        return load(request);
    }
    if (op == "save") {
        return save(request);
    }
    if (PdfService::serves(op)) {
        return pdf_->perform(op, request, [this](std::string_view scope) { return storage(scope); });
    }
    throw issue(kUnsupported);
}

void NotebookFiles::removeStrayFiles(const Locations& locations) noexcept {
    try {
        const fs::path root = locations.dataFolder / "QuilloryStudyTrial";
        std::vector<fs::path> folders;
        std::error_code error;
        // When root is missing it is not cleaned, and the Accounts iteration below fails at once
        // and ends the loop.
        if (fs::is_directory(root, error)) {
            folders.push_back(root);
        }
        for (fs::directory_iterator entry(root / "Accounts", error);
             !error && entry != fs::directory_iterator(); entry.increment(error)) {
            std::error_code ignored;
            // is_directory follows links, so symlinked account folders are skipped explicitly and
            // cleanup never reaches outside the data folder.
            if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
                folders.push_back(entry->path());
            }
        }
        for (const fs::path& folder : folders) {
            const fs::path library = folder / "Library.json";
            // Held across both removals, so a save or PDF write in another process cannot have its
            // temporaries removed mid-write.
            const FileLock locked = NotebookPDFStore::lock(library);
            files::removeStrayTemporaries(folder);
            files::removeStrayTemporaries(NotebookPDFStore::directory(library));
        }
        NotebookPDFImports::removeStale(locations.tempFolder);
    } catch (...) {
        // Housekeeping only: whatever was not removed now is tried again at the next start.
    }
}

fs::path NotebookFiles::storage(std::string_view scope) {
    files::ensurePrivateDirectory(locations_.dataFolder);
    const fs::path root = locations_.dataFolder / "QuilloryStudyTrial";
    // The scope must match the current account before its name is even checked, so a stale
    // window's request fails with kOtherAccount.
    if (scope != currentScope()) {
        throw issue(kOtherAccount);
    }
    fs::path folder = root;
    if (scope != guestScope) {
        if (!plainFolderName(scope)) {
            throw issue(kOtherAccount);
        }
        folder = root / "Accounts" / std::string(scope);
    }
    files::ensurePrivateDirectory(folder);
    return folder / "Library.json";
}

json NotebookFiles::load(const json& request) {
    const fs::path library = storage(args::stringOr(request, "scope", guestScope));
    if (!files::exists(library)) {
        // A scope that has never saved loads as JSON null rather than failing.
        return nullptr;
    }
    std::string text = files::readAll(library);
    // nlohmann's dump throws on invalid UTF-8 by default. Checking here names the file instead.
    if (!LibraryScanner::validUtf8(text)) {
        throw platformError("file", "The file " + library.string() + " is not UTF-8 text.");
    }
    return text;
}

json NotebookFiles::save(const json& request) {
    const auto* text = args::string(request, "text");
    const auto base = args::integer(request, "base");
    if (text == nullptr || !base) {
        throw issue(kInvalidLibrary);
    }
    const LibraryScanner::Facts updated = scanner_->scan(*text);
    // With base 4, the text must be an object with version 1 and revision 5. A base of INT64_MAX
    // is refused because base + 1 would overflow.
    if (!updated.object || updated.version != 1 ||
        *base == std::numeric_limits<std::int64_t>::max() || updated.revision != *base + 1) {
        throw issue(kInvalidLibrary);
    }
    // Resolved only after the text checks, so malformed text never creates folders.
    const fs::path library = storage(args::stringOr(request, "scope", guestScope));
    // Another process of this user (a second bridge, another session) may save the same
    // library: the check and the write below are one step for all of them.
    const FileLock locked = NotebookPDFStore::lock(library);
    // A library naming a PDF the store does not hold is refused before anything is written.
    NotebookPDFStore::checkPresent(updated.references, library);

    std::set<std::string> previous;
    if (files::exists(library)) {
        auto old = previousSave(library);
        // A file whose revision is not base, or that has no integer revision, was saved by someone
        // else since this window loaded it.
        if (!old || old->revision != *base) {
            throw issue(kChangedElsewhere);
        }
        previous = std::move(old->references);
    } else if (*base != 0) {
        throw issue(kNoVersion);
    }

    // Cleared before writing, so a throw from writeAtomically leaves no memory that describes the
    // previous file.
    written_.reset();
    files::writeAtomically(library, *text);
    // When stat fails after the write, nothing is remembered and the next save rescans the file
    // from disk.
    if (auto identity = identityOf(library)) {
        written_ = Written{library, std::move(*identity), *base + 1, updated.references};
    }

    // Both sets are sorted, so set_difference works directly: previous {a,b} and updated {b,c}
    // give removed {a}.
    std::set<std::string> removed;
    std::set_difference(previous.begin(), previous.end(), updated.references.begin(),
                        updated.references.end(), std::inserter(removed, removed.end()));
    imports_->saved(library, updated.references, removed);
    return true;
}

std::optional<NotebookFiles::Written> NotebookFiles::previousSave(const fs::path& path) const {
    // Any rewrite or replacement by another process changes the identity, so the file is then
    // scanned again.
    if (written_ && written_->path == path && identityOf(path) == written_->identity) {
        return written_;
    }
    LibraryScanner::Facts old = scanner_->scanFile(path);
    if (!old.object || !old.revision) {
        return std::nullopt;
    }
    // The identity is left empty; callers use only the revision and references.
    return Written{path, {}, *old.revision, std::move(old.references)};
}

void NotebookFiles::guardPdfScope(const json& request) {
    const std::string current = currentScope();
    // Runs before the scope check, so even a refused request resets the state after an account
    // switch.
    if (!documentScope_ || *documentScope_ != current) {
        imports_->discardForeign(current);
        pdf_->close();
        documentScope_ = current;
    }
    const auto* scope = args::string(request, "scope");
    // A request without a "scope" is refused like one for another scope.
    if (scope == nullptr || *scope != current) {
        throw issue(kSwitchedAccount);
    }
}

fs::path NotebookFiles::exportBackup(std::string_view text, std::string_view scope) {
    const fs::path library = storage(scope);
    std::optional<json> read = NotebookPDFStore::parseForArchive(text);
    if (!read) {
        throw issue(kInvalidArchive);
    }
    json parsed = std::move(*read);
    const auto books = parsed.is_object() ? parsed.find("books") : parsed.end();
    // An archive needs an object whose "books" is an array of objects only.
    if (!parsed.is_object() || books == parsed.end() || !books->is_array() ||
        !std::all_of(books->begin(), books->end(), [](const json& b) { return b.is_object(); })) {
        throw issue(kInvalidArchive);
    }
    const fs::path folder = locations_.tempFolder / Uuid::random().uppercase();
    // Every throw before keep() removes the fresh UUID-named folder and whatever was written into
    // it.
    FolderCleanup cleanup(folder);
    files::ensurePrivateDirectory(folder);
    const fs::path archive = folder / "Quillory.json";
    {
        // The lock covers only the write, not the scope recheck after it.
        const FileLock locked = NotebookPDFStore::lock(library);
        NotebookPDFStore::writeBackup(std::move(parsed), library, archive);
    }
    // An account switch while the archive was written must not hand it out.
    storage(scope);
    cleanup.keep();
    return archive;
}

json NotebookFiles::importTemplate(const fs::path& file, std::string_view scope,
                                   std::string_view checksum, std::int64_t bytes,
                                   std::string_view written) {
    const fs::path library = storage(scope);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || static_cast<std::int64_t>(size) != bytes ||
        (written.empty() ? toHex(NotebookPDFStore::digest(file)) : std::string(written)) !=
            checksum) {
        throw issue(kIncompleteDownload);
    }
    int pages = 0;
    {
        // The document lives in its own block, so it is destroyed before the file moves into the
        // store. A missing page count is recorded as 0.
        const PdfDocument document = openReadable(file);
        pages = document.pageCount().value_or(0);
    }
    // The file is stored under a fresh lower-case UUID reference.
    return NotebookPDFImports::moveIntoStore(file, Uuid::random().lowercase(), library, pages);
}

}  // namespace quillory
