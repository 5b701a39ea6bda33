#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"
#include "core/FileHandle.h"

namespace quillory {

// PDFs moved between the page and a library's PDF store in base64 chunks: import transfers
// into temporary files, reads of stored PDFs, and the store's housekeeping after each library
// save. One per NotebookFiles; used on the files queue only, so it needs no locks. Refusals are
// thrown as HostError in the "Quillory.Account" domain.
class NotebookPDFImports {
  public:
    // The largest number of PDF bytes in one chunk, in both directions.
    static constexpr std::size_t chunkSize = 3'145'728;
    // The largest base64 text of one chunk.
    static constexpr std::size_t chunkTextSize = 4'194'304;
    // Open transfers one scope may have; beginning one more drops its oldest, as an abort
    // would. A page imports one file at a time; this only bounds what abandoned ones hold.
    static constexpr std::size_t transfersPerScope = 8;
    // Temporary files of transfers untouched for this long belong to no live transfer.
    static constexpr std::chrono::hours staleAfter{24};

    // Transfers keep their temporary files in `temporaryFolder`.
    explicit NotebookPDFImports(std::filesystem::path temporaryFolder);
    // Open transfers are dropped and their temporary files deleted.
    ~NotebookPDFImports();
    NotebookPDFImports(const NotebookPDFImports&) = delete;
    NotebookPDFImports& operator=(const NotebookPDFImports&) = delete;

    // Serves "pdfImportBegin", "pdfImportChunk", "pdfImportFinish", "pdfImportAbort" and
    // "pdfReadChunk" for the request's `scope`, whose library file is `library`.
    nlohmann::json perform(const std::string& op, const nlohmann::json& request,
                           const std::string& scope, const std::filesystem::path& library);

    // Drops every transfer opened by a scope other than `scope`.
    void discardForeign(std::string_view scope);

    // Housekeeping after a library save: the PDFs whose last reference went (`removed`) start
    // their seven-day grace period now, and at most once a day per library the store is swept
    // of PDFs no reference in `refs` names and that have not changed for seven days. Never
    // throws.
    void saved(const std::filesystem::path& library, const std::set<std::string>& refs,
               const std::set<std::string>& removed) noexcept;

    // Moves a checked PDF into the store of `library` under a new reference made from `id`;
    // returns {"ref", "count"}.
    static nlohmann::json moveIntoStore(const std::filesystem::path& file, std::string_view id,
                                        const std::filesystem::path& library, int pageCount);

    // Number of open transfers (for tests and diagnostics).
    std::size_t pending() const { return transfers_.size(); }

    // Removes the temporary files of transfers that ended with their process: those in
    // `temporaryFolder` untouched for `staleAfter`. Errors are ignored.
    static void removeStale(const std::filesystem::path& temporaryFolder);

  private:
    // An open transfer. Its temporary file is opened only while a chunk is written, so that
    // transfers the page abandons hold no descriptors.
    struct Pending {
        std::string scope;
        std::filesystem::path url;
        std::int64_t size = 0;
        std::int64_t offset = 0;
        std::uint64_t order = 0;  // when it began, among this object's transfers

        Pending() = default;
        Pending(Pending&&) = default;
        Pending& operator=(Pending&&) = default;
        // Closes the handle and deletes the temporary file, ignoring errors of both.
        ~Pending();
    };

    nlohmann::json begin(const nlohmann::json& request, const std::string& scope);
    nlohmann::json chunk(const nlohmann::json& request, const std::string& scope);
    nlohmann::json finish(const nlohmann::json& request, const std::string& scope,
                          const std::filesystem::path& library);
    nlohmann::json abort(const nlohmann::json& request, const std::string& scope);
    nlohmann::json read(const nlohmann::json& request, const std::filesystem::path& library);
    // The transfer of the request's token, which must belong to `scope`.
    std::map<std::string, Pending>::iterator transferOf(const nlohmann::json& request,
                                                        const std::string& scope);

    std::filesystem::path temporaryFolder_;
    std::map<std::string, Pending> transfers_;
    std::uint64_t begun_ = 0;
    std::map<std::filesystem::path, TimePoint> lastSweep_;
    std::vector<std::uint8_t> buffer_;  // one decoded or read chunk, kept between requests
};

}  // namespace quillory
