#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/Executors.h"
#include "core/Files.h"
#include "core/HostError.h"

namespace quillory {

class LibraryScanner;
class NotebookPDFImports;
class PdfService;

// The library side of one window: the library file, the PDF service and PDF imports. Every
// operation runs on the files queue, so none of them overlap and none needs a lock.
//
// Each library scope ("guest", or a signed-in account's uid) keeps its library JSON in one
// file under the data folder's "QuilloryStudyTrial" folder, with its PDFs beside it. A scope
// other than the current one (the signed-in account's, or "guest") is always refused, so one
// window can never read or overwrite another account's library.
class NotebookFiles {
  public:
    // Library files live under `locations.dataFolder`; imports and exports use
    // `locations.tempFolder`.
    explicit NotebookFiles(Locations locations = Locations::fromEnvironment());
    // The same with a PDF service of the caller's (a test's recogniser, say).
    NotebookFiles(Locations locations, std::unique_ptr<PdfService> pdf);
    ~NotebookFiles();
    NotebookFiles(const NotebookFiles&) = delete;
    NotebookFiles& operator=(const NotebookFiles&) = delete;

    // The one serial queue "app.quillory.ipad.files", shared by all windows.
    static SerialQueue& work();

    static HostError issue(std::string message) { return filesIssue(std::move(message)); }

    // Start-up housekeeping: removes what processes that ended abruptly left behind, the
    // temporaries of unfinished library and PDF writes (each library under its lock) and the
    // files of import transfers long abandoned. Never throws. Run it on work().
    static void removeStrayFiles(const Locations& locations) noexcept;

    // Serves a request no earlier route took: the PDF imports and reads, the daily backup
    // names, "load", "save" and the PDF service names. Runs on work(); throws HostError.
    nlohmann::json perform(const std::string& op, const nlohmann::json& request);

    // The library file of `scope`, its folder created. Refuses a scope that is not the
    // current one.
    std::filesystem::path storage(std::string_view scope);

    // Writes the archive of the library `text` of `scope` into a fresh folder of its own in
    // the temporary folder and returns the archive's path ("…/<UUID>/Quillory.json"). The
    // caller removes that folder when done with it; on failure nothing is left behind.
    std::filesystem::path exportBackup(std::string_view text, std::string_view scope);

    // Files a downloaded template PDF into the store of `scope` after checking its size and
    // lower-case hex SHA-256; returns {"ref", "count"}. `written` is the SHA-256 of the bytes
    // as they were written to `file`, when the download computed it; otherwise the file is read
    // to compute it. The caller deletes `file` afterwards whatever the outcome.
    nlohmann::json importTemplate(const std::filesystem::path& file, std::string_view scope,
                                  std::string_view checksum, std::int64_t bytes,
                                  std::string_view written = {});

    const Locations& locations() const { return locations_; }
    NotebookPDFImports& imports() { return *imports_; }
    PdfService& pdf() { return *pdf_; }

  private:
    nlohmann::json load(const nlohmann::json& request);
    nlohmann::json save(const nlohmann::json& request);
    // Resets the open-document state when the signed-in account changed since the last PDF
    // request, and refuses a request for any scope but the current one.
    void guardPdfScope(const nlohmann::json& request);

    // The scope the open-document state belongs to; none before the first PDF request.
    std::optional<std::string> documentScope_;
    std::unique_ptr<NotebookPDFImports> imports_;
    // The open PDF document and what the page asks of it.
    std::unique_ptr<PdfService> pdf_;

    // What the last save here wrote, so that the next save need not read and parse the whole
    // file again while it is still that very file (same inode, size and times).
    struct Written {
        std::filesystem::path path;
        std::string identity;
        std::int64_t revision = 0;
        std::set<std::string> references;
    };
    // The revision and references of the library file at `path`: remembered when the file is
    // still the one this object wrote, otherwise read from disk.
    std::optional<Written> previousSave(const std::filesystem::path& path) const;

    Locations locations_;
    std::unique_ptr<LibraryScanner> scanner_;
    std::optional<Written> written_;
};

}  // namespace quillory
