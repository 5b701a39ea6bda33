/*
 * Carries PDF imports from the page in base64 chunks into temporary files, reads stored PDFs back
 * in chunks, and tidies the store after saves. A transfer starts with begin, which creates an
 * empty private file and returns a UUID token. chunk then writes strictly in order at the expected
 * offset, and abort drops the transfer. finish checks the byte count, opens the file as a PDF to
 * count its pages, and moves it into the library's store under that same token. Open transfers
 * live in transfers_, keyed by token and tagged with their scope, and erasing an entry deletes its
 * file through Pending's destructor; buffer_ is scratch shared by chunk and read, and lastSweep_
 * limits how often saved sweeps each library.
 */
#include "library/NotebookPDFImports.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/Arguments.h"
#include "core/Base64.h"
#include "core/Files.h"
#include "core/HostError.h"
#include "core/Uuid.h"
#include "library/NotebookPDFStore.h"
#include "library/PdfReadability.h"

namespace quillory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kEmpty = "Tệp PDF trống.";
constexpr const char* kNoTemporary =
    "Không tạo được tệp PDF tạm. Hãy kiểm tra dung lượng trống trên iPad.";
constexpr const char* kBadToken = "Mã nhập PDF không hợp lệ.";
constexpr const char* kClosed = "Phiên nhập PDF đã đóng. Hãy chọn lại tệp.";
constexpr const char* kBadChunk = "Dữ liệu PDF gửi thiếu hoặc sai vị trí.";
constexpr const char* kIncomplete = "Tệp PDF chưa được chuyển đủ.";
constexpr const char* kBadRange = "Phạm vi đọc tệp PDF không hợp lệ.";
constexpr const char* kPastEnd = "Vị trí đọc vượt quá cuối tệp PDF.";

// Shared by begin, which names files with it, and removeStale, which deletes only names with this
// prefix and a .pdf suffix, so other files in the temporary folder are left alone.
constexpr std::string_view kTemporaryPrefix = "quillory-import-";

// One day between sweeps of a library's store, and seven days of grace for an unreferenced PDF,
// both in seconds.
constexpr auto kSweepInterval = std::chrono::seconds(86'400);
constexpr auto kGracePeriod = std::chrono::seconds(604'800);

// Combines the seconds and nanoseconds of st_mtim into a TimePoint so saved can compare it with
// its now.
TimePoint modificationTime(const struct stat& info) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Sets only the modification time, split into whole seconds and the remaining nanoseconds;
// UTIME_OMIT keeps the access time. Example: 1.25 s after the epoch gives tv_sec 1 and tv_nsec
// 250,000,000; floor keeps tv_nsec non-negative for times before the epoch.
void touch(const fs::path& file, TimePoint when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds.count());
    times[1].tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);  // errors ignored: the sweep is best effort
}

// rename(2) of the synced file, or a synced copy when the two paths lie on different file
// systems (the temporary folder often does). Either way the destination appears whole or not
// at all and is on disk, name included, when this returns: a library saved afterwards must
// never name a PDF that a power cut could leave empty or missing.
void moveFile(const fs::path& from, const fs::path& to) {
    FileHandle input = FileHandle::open(from, O_RDONLY);
    struct stat source {};
    struct stat folder {};
    // Comparing the file's device with the destination folder's decides whether rename can work;
    // if either stat fails, the copy path is taken.
    if (::fstat(input.get(), &source) == 0 && ::stat(to.parent_path().c_str(), &folder) == 0 &&
        source.st_dev == folder.st_dev) {
        input.sync(from);
        input.close(from);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            FileHandle::fail("Cannot move to", to, errno);
        }
        files::syncFolder(to.parent_path());
        return;
    }
    // Releases the descriptor before copyAtomically reads the source by path.
    input.reset();
    files::copyAtomically(from, to, FileKind::privateData);
    std::error_code ignored;
    // The source is removed only after the copy succeeded; if removing it fails, the leftover
    // keeps the import prefix for removeStale to find.
    fs::remove(from, ignored);
}

}  // namespace

// Runs whenever a transfer is erased from transfers_ or a local Pending ends; an empty url, as in
// begin before the file exists, deletes nothing.
NotebookPDFImports::Pending::~Pending() {
    if (!url.empty()) {
        std::error_code ignored;
        fs::remove(url, ignored);
    }
}

NotebookPDFImports::NotebookPDFImports(fs::path temporaryFolder)
    : temporaryFolder_(std::move(temporaryFolder)) {}

NotebookPDFImports::~NotebookPDFImports() = default;

json NotebookPDFImports::perform(const std::string& op, const json& request,
                                 const std::string& scope, const fs::path& library) {
    if (op == "pdfImportBegin") {
        return begin(request, scope);
    }
    if (op == "pdfImportChunk") {
        return chunk(request, scope);
    }
    if (op == "pdfImportFinish") {
        return finish(request, scope, library);
    }
    if (op == "pdfImportAbort") {
        return abort(request, scope);
    }
    return read(request, library);
}

json NotebookPDFImports::begin(const json& request, const std::string& scope) {
    const auto size = args::integer(request, "size");
    // A missing size and one below 1 are refused alike, so each transfer expects at least one
    // byte.
    if (!size || *size < 1) {
        throw accountIssue(kEmpty);
    }
    const auto owned = [&](const auto& entry) { return entry.second.scope == scope; };
    // Once this scope holds transfersPerScope (8) transfers, its one with the smallest order,
    // begun earliest, is erased along with its file; other scopes' transfers are not counted or
    // dropped.
    if (static_cast<std::size_t>(std::count_if(transfers_.begin(), transfers_.end(), owned)) >=
        transfersPerScope) {
        auto oldest = transfers_.end();
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (owned(*it) && (oldest == transfers_.end() || it->second.order < oldest->second.order)) {
                oldest = it;
            }
        }
        transfers_.erase(oldest);
    }
    // The lower-case token names the temporary file, keys transfers_, and becomes the store id in
    // finish, where the store's file() accepts only this lower-case form.
    const std::string token = Uuid::random().lowercase();
    Pending pending;
    pending.scope = scope;
    pending.size = *size;
    pending.order = ++begun_;
    const fs::path url = temporaryFolder_ / (std::string(kTemporaryPrefix) + token + ".pdf");
    // O_EXCL refuses a name that already exists and 0600 keeps the file private; the empty file is
    // reopened for each chunk.
    const int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw accountIssue(kNoTemporary);
    }
    ::close(fd);
    // url is set only once the file exists, so Pending's destructor deletes only a file this
    // transfer created.
    pending.url = url;
    transfers_.emplace(token, std::move(pending));
    return token;
}

std::map<std::string, NotebookPDFImports::Pending>::iterator NotebookPDFImports::transferOf(
    const json& request, const std::string& scope) {
    const auto* token = args::string(request, "token");
    if (token == nullptr || !Uuid::parse(*token)) {
        throw accountIssue(kBadToken);
    }
    const auto found = transfers_.find(*token);
    // A token of another scope is answered like an unknown one, so scopes cannot reach each
    // other's transfers.
    if (found == transfers_.end() || found->second.scope != scope) {
        throw accountIssue(kClosed);
    }
    return found;
}

json NotebookPDFImports::chunk(const json& request, const std::string& scope) {
    const auto transfer = transferOf(request, scope);
    Pending& pending = transfer->second;
    const auto offset = args::integer(request, "offset");
    const auto* data = args::string(request, "data");
    // Chunks must arrive strictly in order: offset must equal the bytes written so far. Bounding
    // the text first bounds the decoded size, since 4,194,304 base64 characters decode to at most
    // 3,145,728 bytes, which fits buffer_.
    if (!offset || *offset != pending.offset || data == nullptr || data->size() > chunkTextSize) {
        throw accountIssue(kBadChunk);
    }
    buffer_.resize(chunkSize);
    const auto decoded = base64::decodeInto(*data, buffer_.data());
    // An empty chunk or one running past the declared size is refused and the transfer stays open.
    // Example: size 5,000,000 after one full chunk leaves 1,854,272 bytes, so a second full chunk
    // is refused.
    if (!decoded || *decoded < 1 || *decoded > chunkSize ||
        static_cast<std::int64_t>(*decoded) > pending.size - pending.offset) {
        throw accountIssue(kBadChunk);
    }
    // A seek or write failure erases the transfer, deleting its file, before the error is
    // rethrown, since the file's content is then unknown.
    try {
        const FileHandle output = FileHandle::open(pending.url, O_WRONLY);
        if (::lseek(output.get(), static_cast<off_t>(pending.offset), SEEK_SET) < 0) {
            FileHandle::fail("Cannot seek", pending.url, errno);
        }
        output.writeAll(buffer_.data(), *decoded, pending.url);
    } catch (const HostError&) {
        transfers_.erase(transfer);
        throw;
    }
    // The offset advances only after the whole chunk was written; the returned value is the offset
    // the page sends next.
    pending.offset += static_cast<std::int64_t>(*decoded);
    return pending.offset;
}

json NotebookPDFImports::finish(const json& request, const std::string& scope,
                                const fs::path& library) {
    const auto transfer = transferOf(request, scope);
    // An incomplete transfer is refused but stays open, so the missing chunks can still come.
    if (transfer->second.offset != transfer->second.size) {
        throw accountIssue(kIncomplete);
    }
    // From here on the transfer is gone whatever happens; a failure deletes its file.
    const std::string token = transfer->first;
    Pending pending = std::move(transfer->second);
    transfers_.erase(transfer);
    int pages = 0;
    {
        // The document lives only inside this block, so it is closed before the file is moved; a
        // missing page count is recorded as 0.
        const PdfDocument document = openReadable(pending.url);
        pages = document.pageCount().value_or(0);
    }
    return moveIntoStore(pending.url, token, library, pages);
}

json NotebookPDFImports::moveIntoStore(const fs::path& file, std::string_view id,
                                       const fs::path& library, int pageCount) {
    // The store's file() checks the id when the destination is resolved and throws for anything
    // but a lower-case UUID.
    const std::string reference = std::string(NotebookPDFStore::prefix) + std::string(id);
    // The lock covers creating the folder and the move, so another process holding it never sees
    // the store mid-move.
    const FileLock locked = NotebookPDFStore::lock(library);
    files::ensurePrivateDirectory(NotebookPDFStore::directory(library));
    moveFile(file, NotebookPDFStore::file(reference, library));
    return json{{"ref", reference}, {"count", pageCount}};
}

json NotebookPDFImports::abort(const json& request, const std::string& scope) {
    const auto* token = args::string(request, "token");
    if (token == nullptr || !Uuid::parse(*token)) {
        throw accountIssue(kBadToken);
    }
    // An unknown token, or one of another scope, still answers true, so aborting twice or after
    // finish is not an error.
    if (const auto found = transfers_.find(*token);
        found != transfers_.end() && found->second.scope == scope) {
        transfers_.erase(found);
    }
    return true;
}

json NotebookPDFImports::read(const json& request, const fs::path& library) {
    const auto* reference = args::string(request, "ref");
    const auto offset = args::integer(request, "offset");
    const auto length = args::integer(request, "length");
    // length must lie in 1..chunkSize so one read fits buffer_; a negative offset is refused.
    if (reference == nullptr || !offset || *offset < 0 || !length || *length < 1 ||
        *length > static_cast<std::int64_t>(chunkSize)) {
        throw accountIssue(kBadRange);
    }
    // file() refuses a malformed reference before anything is opened; reading needs no transfer
    // and checks no scope.
    const fs::path path = NotebookPDFStore::file(*reference, library);
    const FileHandle input = FileHandle::open(path, O_RDONLY);
    const off_t end = ::lseek(input.get(), 0, SEEK_END);
    if (end < 0) {
        FileHandle::fail("Cannot seek", path, errno);
    }
    // Offset 0 is accepted even for an empty file, which answers size 0 with empty data; any other
    // offset at or past the end is refused.
    if (*offset != 0 && *offset >= end) {
        throw accountIssue(kPastEnd);
    }
    if (::lseek(input.get(), static_cast<off_t>(*offset), SEEK_SET) < 0) {
        FileHandle::fail("Cannot seek", path, errno);
    }
    buffer_.resize(chunkSize);
    // Near the end fewer bytes remain. Example: a 5,000,000-byte file read at 3,145,728 for
    // 3,145,728 bytes has only 1,854,272 left, and only got bytes are encoded.
    const std::size_t got = input.read(buffer_.data(), static_cast<std::size_t>(*length), path);
    // size is the whole file's length, so the page can tell how many reads remain.
    return json{{"size", static_cast<std::int64_t>(end)},
                {"data", base64::encode(std::span<const std::uint8_t>(buffer_.data(), got))}};
}

void NotebookPDFImports::removeStale(const fs::path& temporaryFolder) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    // An error opening the folder or advancing to the next entry ends the scan quietly.
    for (fs::directory_iterator entry(temporaryFolder, error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::error_code ignored;
        // Each chunk write refreshes the file's write time, so only a transfer with no chunk for
        // over 24 hours is removed.
        if (name.starts_with(kTemporaryPrefix) && name.ends_with(".pdf") &&
            entry->is_regular_file(ignored) &&
            now - entry->last_write_time(ignored) > staleAfter) {
            fs::remove(entry->path(), ignored);
        }
    }
}

// Erasing runs each Pending destructor, so the dropped transfers' files are deleted too.
void NotebookPDFImports::discardForeign(std::string_view scope) {
    std::erase_if(transfers_, [&](const auto& entry) { return entry.second.scope != scope; });
}

void NotebookPDFImports::saved(const fs::path& library, const std::set<std::string>& refs,
                               const std::set<std::string>& removed) noexcept {
    // One now serves both the touches and the sweep, so a PDF touched here is never old enough for
    // the sweep that follows.
    const TimePoint now = Clock::current().now();
    for (const auto& reference : removed) {
        try {
            touch(NotebookPDFStore::file(reference, library), now);
        } catch (const HostError&) {
            // an invalid reference names no file
        }
    }
    // The time is recorded before sweeping, so a sweep that fails partway is not retried for a
    // day. Example: a save 23 hours after the last sweep only touches.
    if (const auto last = lastSweep_.find(library);
        last != lastSweep_.end() && now - last->second < kSweepInterval) {
        return;
    }
    lastSweep_[library] = now;

    std::error_code error;
    std::vector<fs::path> expired;
    for (fs::directory_iterator entry(NotebookPDFStore::directory(library), error);
         !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const fs::path& path = entry->path();
        if (path.filename().string().starts_with(".") || path.extension() != ".pdf") {
            continue;
        }
        const std::string id = path.stem().string();
        // Names that are not UUIDs, and PDFs still named in refs, are kept.
        if (!Uuid::parse(id) || refs.contains(std::string(NotebookPDFStore::prefix) + id)) {
            continue;
        }
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            continue;
        }
        // Collected only when the modification time is more than seven days before now.
        if (modificationTime(info) < now - kGracePeriod) {
            expired.push_back(path);
        }
    }
    // Removing after the scan leaves the folder unchanged while it is iterated; removal errors are
    // ignored.
    for (const auto& path : expired) {
        fs::remove(path, error);
    }
}

}  // namespace quillory
