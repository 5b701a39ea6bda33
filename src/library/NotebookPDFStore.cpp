/*
 * Maps PDF references to files in a PDFs folder beside the library file, and builds archives that
 * carry those PDFs inline. file() is the one gate from a reference to a path and validates its id;
 * references and checkPresent collect and verify a library's references; digest and appendBase64
 * stream a stored file in fixed blocks. writeBackup swaps each reference for a numbered
 * placeholder and serialises the library once. It then writes that text to the destination,
 * splicing each PDF's base64 in at its placeholder, so no PDF is held in memory whole. lock
 * supplies the cross-process lock for these steps.
 */
#include "library/NotebookPDFStore.h"

#include <fcntl.h>
#include <string.h>  // memmem
#include <unistd.h>

#include <charconv>
#include <vector>

#include "core/Base64.h"
#include "core/Digest.h"
#include "core/Files.h"
#include "core/JsonText.h"
#include "core/Uuid.h"
#include "core/FileHandle.h"

namespace quillory {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kInvalidReference = "Tham chiếu PDF không hợp lệ.";
constexpr const char* kInvalidId = "Mã tệp PDF không hợp lệ.";
constexpr const char* kMissingPdf =
    "Thiếu tệp PDF trong thư viện này. Hãy nhập bản sao chứa PDF gốc.";
constexpr const char* kCannotCreate = "Không tạo được tệp sao lưu.";
constexpr const char* kMissingEmbeds = "Bản sao chưa có đủ tệp PDF.";
constexpr const char* kBadToken = "Dữ liệu PDF trong bản sao không hợp lệ.";

// A string counts as a reference by its prefix alone; whether its id is valid is left to file().
bool isReference(const json& value) {
    return value.is_string() &&
           value.get_ref<const std::string&>().starts_with(NotebookPDFStore::prefix);
}

bool allStrings(const json& array) {
    for (const auto& element : array) {
        if (!element.is_string()) {
            return false;
        }
    }
    return true;
}

// dump throws on strings that are not valid UTF-8; that JSON error is rethrown as a platform error
// carrying the parser's id.
std::string serialise(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
}

// The archive's placeholder for PDF number `index`.
std::string tokenFor(const std::string& marker, std::size_t index) {
    // Example: marker M and index 3 give M3@; the trailing @ ends the digits, so writeBackup can
    // tell index 1 from index 12.
    return marker + std::to_string(index) + "@";
}

}  // namespace

fs::path NotebookPDFStore::directory(const fs::path& library) {
    return library.parent_path() / "PDFs";
}

fs::path NotebookPDFStore::file(std::string_view reference, const fs::path& library) {
    if (!reference.starts_with(prefix)) {
        throw issue(kInvalidReference);
    }
    const std::string_view id = reference.substr(prefix.size());
    const auto uuid = Uuid::parse(id);
    // Only the exact lower-case canonical form is an id: nothing else can name a file, so no
    // reference reaches outside the PDFs folder.
    if (!uuid || uuid->lowercase() != id) {
        throw issue(kInvalidId);
    }
    return directory(library) / (std::string(id) + ".pdf");
}

std::set<std::string> NotebookPDFStore::references(const json& library) {
    std::set<std::string> found;
    // A library that is not an object or has no books array has no references; books that are not
    // objects are skipped.
    if (!library.is_object()) {
        return found;
    }
    const auto books = library.find("books");
    if (books == library.end() || !books->is_array()) {
        return found;
    }
    for (const auto& book : *books) {
        if (!book.is_object()) {
            continue;
        }
        if (const auto pdf = book.find("pdf"); pdf != book.end() && isReference(*pdf)) {
            // The set drops duplicates, so a PDF named by several books appears once.
            found.insert(pdf->get<std::string>());
        }
        if (const auto sources = book.find("pdfSources");
            sources != book.end() && sources->is_array()) {
            for (const auto& source : *sources) {
                if (isReference(source)) {
                    found.insert(source.get<std::string>());
                }
            }
        }
    }
    return found;
}

std::set<std::string> NotebookPDFStore::references(const json& library,
                                                   const fs::path& libraryFile) {
    auto found = references(library);
    checkPresent(found, libraryFile);
    return found;
}

void NotebookPDFStore::checkPresent(const std::set<std::string>& references,
                                    const fs::path& libraryFile) {
    for (const auto& reference : references) {
        // file() throws for a malformed id before the disk is checked; the first missing file
        // stops the check with kMissingPdf.
        if (!files::exists(file(reference, libraryFile))) {
            throw issue(kMissingPdf);
        }
    }
}

std::array<std::uint8_t, 32> NotebookPDFStore::digest(const fs::path& path) {
    const FileHandle input = FileHandle::open(path, O_RDONLY);
    Digest sha(Digest::Algorithm::sha256);
    std::vector<std::uint8_t> block(digestBlock);
    // Reads until read returns 0, hashing each block as far as it was filled.
    while (const std::size_t got = input.read(block.data(), block.size(), path)) {
        sha.update(std::span(block.data(), got));
    }
    const auto bytes = sha.finish();
    std::array<std::uint8_t, 32> result{};
    // Keeps the first 32 bytes of the finished digest, the length of a SHA-256.
    std::copy_n(bytes.begin(), result.size(), result.begin());
    return result;
}

namespace {

// An archive is synced to storage once it is complete. Asking the kernel to start writing every
// few megabytes as the text comes lets the disk work while the rest is encoded, so that final
// sync finds little left to do. A hint only: its errors surface at the sync.
void startWriteback(int output, std::size_t justWritten) {
    // Starts writeback whenever the last write crossed a 16 MiB boundary. Example: end at 17 MiB
    // after writing 2 MiB means it started at 15 MiB; 15/16 and 17/16 differ, so the range up to
    // end is submitted.
    constexpr off_t kEvery = 16 << 20;
    const off_t end = ::lseek(output, 0, SEEK_CUR);
    if (end > 0 && (end - static_cast<off_t>(justWritten)) / kEvery != end / kEvery) {
        ::sync_file_range(output, 0, end, SYNC_FILE_RANGE_WRITE);
    }
}

}  // namespace

void NotebookPDFStore::appendBase64(const fs::path& path, int output) {
    const FileHandle input = FileHandle::open(path, O_RDONLY);
    // Only names the output in error messages.
    const fs::path outputName("archive");
    // The carry (0 to 2 bytes left from the last block) sits in front of each new block.
    std::vector<std::uint8_t> block(base64Block + 2);
    std::string text;
    text.reserve(base64::encodedSize(base64Block + 2));
    // carry counts bytes held back because base64 turns three bytes into four characters; encoding
    // only multiples of three lets the pieces join without padding.
    std::size_t carry = 0;
    const auto put = [&](std::size_t count) {
        text.clear();
        base64::encodeAppend(std::span(block.data(), count), text);
        std::size_t size = text.size();
        const char* data = text.data();
        // Loops over partial writes and retries on EINTR until the whole encoded block is written.
        while (size > 0) {
            const ssize_t written = ::write(output, data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                FileHandle::fail("Cannot write", outputName, errno);
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        startWriteback(output, text.size());
    };
    for (;;) {
        // Each read lands after the carry; the block has room for base64Block plus two carried
        // bytes.
        const std::size_t got = input.read(block.data() + carry, base64Block, path);
        if (got == 0) {
            if (carry > 0) {
                put(carry);  // the only place where padding appears
            }
            return;
        }
        const std::size_t total = carry + got;
        // Example: carry 1 and got 1,000 give total 1,001, whole 999, and a carry of 2 moved to
        // the front for the next read.
        const std::size_t whole = total - total % 3;
        put(whole);
        carry = total - whole;
        std::copy_n(block.data() + whole, carry, block.data());
    }
}

void NotebookPDFStore::writeBackup(json library, const fs::path& libraryFile,
                                   const fs::path& destination) {
    // A fresh random marker for each archive starts every placeholder.
    const std::string marker = "__QY_PDF_" + Uuid::random().uppercase() + "_";
    std::vector<fs::path> pdfs;

    // library was passed by value, so rewriting its references leaves the caller's tree unchanged.
    if (library.is_object()) {
        if (const auto books = library.find("books"); books != library.end() && books->is_array()) {
            for (auto& book : *books) {
                if (!book.is_object()) {
                    continue;
                }
                if (book.contains("pdf") && isReference(book["pdf"])) {
                    json& pdf = book["pdf"];
                    // file() runs before anything is written, so a malformed reference fails
                    // before the destination exists. Each occurrence gets its own index, so a PDF
                    // named twice is embedded twice.
                    const fs::path path = file(pdf.get_ref<const std::string&>(), libraryFile);
                    pdf = tokenFor(marker, pdfs.size());
                    pdfs.push_back(path);
                }
                // pdfSources is rewritten only when every element is a string; otherwise its
                // references stay as they are.
                if (book.contains("pdfSources") && book["pdfSources"].is_array() &&
                    allStrings(book["pdfSources"])) {
                    json& sources = book["pdfSources"];
                    json rewritten = json::array();
                    for (const auto& source : sources) {
                        if (isReference(source)) {
                            const fs::path path =
                                file(source.get_ref<const std::string&>(), libraryFile);
                            rewritten.push_back(tokenFor(marker, pdfs.size()));
                            pdfs.push_back(path);
                        } else {
                            rewritten.push_back(source);
                        }
                    }
                    sources = std::move(rewritten);
                }
            }
        }
    }

    const std::string text = serialise(library);
    // With no PDFs the text is written atomically; otherwise it is streamed straight into
    // destination.
    if (pdfs.empty()) {
        files::writeAtomically(destination, text);
        return;
    }

    // O_TRUNC replaces any earlier content at destination, and 0600 keeps the file private.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw issue(kCannotCreate);
    }
    FileHandle output(fd);

    std::size_t cursor = 0;
    std::size_t replaced = 0;
    for (;;) {
        // Each pass finds the next placeholder after cursor, writes the text before it, then the
        // PDF's base64 in its place. The quotes around the placeholder stay in the text, so the
        // base64, which needs no JSON escaping, becomes the string's content.
        const void* hit =
            ::memmem(text.data() + cursor, text.size() - cursor, marker.data(), marker.size());
        if (hit == nullptr) {
            // Each hit counts once; a count that differs from the number of PDFs is refused.
            if (replaced != pdfs.size()) {
                throw issue(kMissingEmbeds);
            }
            output.writeAll(std::string_view(text).substr(cursor), destination);
            output.sync(destination);
            output.close(destination);
            return;
        }
        const std::size_t start =
            static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        const std::size_t digits = start + marker.size();
        const std::size_t at = text.find('@', digits);
        std::size_t index = 0;
        // The digits must exist and end at an @.
        if (at == std::string::npos || at == digits) {
            throw issue(kBadToken);
        }
        const auto parsed = std::from_chars(text.data() + digits, text.data() + at, index);
        // The number must use every character up to the @ and name a collected PDF.
        if (parsed.ec != std::errc() || parsed.ptr != text.data() + at || index >= pdfs.size()) {
            throw issue(kBadToken);
        }
        output.writeAll(std::string_view(text).substr(cursor, start - cursor), destination);
        appendBase64(pdfs[index], output.get());
        // Scanning resumes after the @, so no placeholder text reaches the archive.
        cursor = at + 1;
        ++replaced;
    }
}

std::optional<json> NotebookPDFStore::parseForArchive(std::string_view text) {
    // Depth is checked on the raw text first, so json::parse never gets text nested beyond 512
    // levels.
    if (jsontext::nestedDeeperThan(text, 512)) {
        return std::nullopt;
    }
    try {
        return json::parse(text);
    } catch (const json::exception& error) {
        throw platformError("json", error.what(), error.id);
    }
}

FileLock NotebookPDFStore::lock(const fs::path& library) {
    // The lock file sits beside the library file, one lock for both the library and its PDFs
    // folder.
    return FileLock::exclusive(library.parent_path() / ".Library.lock");
}

}  // namespace quillory
