#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {

// The PDFs a library uses live beside its library file, in the folder "PDFs", one file per PDF
// named by a lower-case UUID. A library names them with references: "quillory-pdf:" and that
// UUID. Stateless; every operation is synchronous and throws HostError (the store's own
// refusals in the "Quillory.Account" domain, file and JSON failures with the platform's text).
class NotebookPDFStore {
  public:
    static constexpr std::string_view prefix = "quillory-pdf:";

    // The PDFs folder of the library file `library`.
    static std::filesystem::path directory(const std::filesystem::path& library);

    // The file a reference names. Refuses a string without the prefix, and an id that is not
    // exactly a lower-case canonical UUID, so a reference can never name anything outside the
    // PDFs folder. Does not look at the disk.
    static std::filesystem::path file(std::string_view reference,
                                      const std::filesystem::path& library);

    // Every reference in the library object: "pdf" strings and "pdfSources" string elements
    // of the objects in "books" that start with the prefix.
    static std::set<std::string> references(const nlohmann::json& library);

    // The same set, with every member resolved by file() and required to exist on disk.
    static std::set<std::string> references(const nlohmann::json& library,
                                            const std::filesystem::path& libraryFile);
    // Checks a set found elsewhere (the library save scans its text without building a tree).
    static void checkPresent(const std::set<std::string>& references,
                             const std::filesystem::path& libraryFile);

    // SHA-256 of the file, read 512 KiB at a time.
    static std::array<std::uint8_t, 32> digest(const std::filesystem::path& file);

    // Writes the base64 text of the whole file to the open descriptor `output`, reading
    // 768 KiB at a time so memory stays bounded whatever the file's size.
    static void appendBase64(const std::filesystem::path& file, int output);

    // A library text parsed for writeBackup, which walks the tree recursively: none when the
    // text nests deeper than 512 levels (no library the page writes comes near that). Syntax
    // errors, and numbers no double can hold (1e400), are thrown as the parser's JSON error.
    static std::optional<nlohmann::json> parseForArchive(std::string_view text);

    // Writes the archive of `library` (PDFs found beside `libraryFile`) to `destination`: the
    // compact JSON of the object with every reference replaced by the PDF's base64 text. A
    // failure after the destination was created leaves it for the caller to remove.
    static void writeBackup(nlohmann::json library, const std::filesystem::path& libraryFile,
                            const std::filesystem::path& destination);

    // The lock of the library file `library` and its store, shared by every process of the
    // user: held for a save's read-check-write, while a PDF moves into the store and while the
    // store is read into an archive, so that two processes never interleave those steps.
    static FileLock lock(const std::filesystem::path& library);

    // The store's refusals: domain "Quillory.Account", code 1.
    static HostError issue(std::string message) { return accountIssue(std::move(message)); }

    // Read sizes, fixed so that memory stays bounded.
    static constexpr std::size_t digestBlock = 512 * 1024;
    static constexpr std::size_t base64Block = 768 * 1024;  // a multiple of 3
};

}  // namespace quillory
