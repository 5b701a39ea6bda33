/*
 * Tests the chunked PDF import that the host exposes as JSON calls, plus reading stored PDFs back,
 * start-up cleanup, the sweep of unreferenced PDFs and template imports. A transfer runs in order:
 * pdfImportBegin announces a size and returns a token, pdfImportChunk appends base64 data only at
 * the exact next offset, and pdfImportFinish checks the PDF and moves it into the library's PDFs
 * folder. pdfImportAbort drops a transfer at any point. While a transfer is open its bytes sit in
 * the temporary folder as "quillory-import-<token>.pdf", and temporaryFiles counts those files to
 * show what a transfer leaves behind. The fixture helpers wrap the base class's call and errorOf,
 * so each test drives the host only through requests.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "core/Base64.h"
#include "core/Digest.h"
#include "core/Time.h"
#include "library/LibraryTestSupport.h"
#include "library/NotebookPDFImports.h"

namespace quillory::testing {
namespace {

// Every refused chunk yields this message, and the transfer stays open afterwards: the next
// correct chunk is still accepted.
constexpr const char* kBadChunk = "Dữ liệu PDF gửi thiếu hoặc sai vị trí.";
// Returned for a token the host no longer holds, whether it was aborted, evicted, ended by a
// failed finish, or never begun.
constexpr const char* kClosed = "Phiên nhập PDF đã đóng. Hãy chọn lại tệp.";

class NotebookPDFImportsTest : public LibraryTest {
  protected:
    std::string begin(std::int64_t size, const std::string& scope = "guest") {
        return call("pdfImportBegin", {{"scope", scope}, {"size", size}}).get<std::string>();
    }
    // The reply is the running total of bytes received. After a first 3 MiB chunk it is 3'145'728.
    json chunk(const std::string& token, std::int64_t offset, std::string_view bytes,
               const std::string& scope = "guest") {
        return call("pdfImportChunk", {{"scope", scope},
                                       {"token", token},
                                       {"offset", offset},
                                       {"data", base64::encode(bytes)}});
    }
    // Passes `data` through as raw JSON rather than encoding it, so tests can send numbers, empty
    // text or malformed base64 that chunk() would never produce.
    std::string chunkError(const std::string& token, std::int64_t offset, const json& data) {
        return errorOf("pdfImportChunk",
                       {{"scope", "guest"}, {"token", token}, {"offset", offset}, {"data", data}});
    }
    json finish(const std::string& token, const std::string& scope = "guest") {
        return call("pdfImportFinish", {{"scope", scope}, {"token", token}});
    }
    // Sends `bytes` in pieces of `piece` bytes and finishes; returns the finish reply.
    json import(const std::string& bytes, std::size_t piece) {
        // Offsets advance by `piece`, and substr clamps the last slice. For 10 bytes in pieces of
        // 4, the chunks are sent at offsets 0, 4 and 8 with lengths 4, 4 and 2.
        const std::string token = begin(static_cast<std::int64_t>(bytes.size()));
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            chunk(token, static_cast<std::int64_t>(at), std::string_view(bytes).substr(at, piece));
        }
        return finish(token);
    }
    // Reads a stored PDF back with pdfReadChunk in pieces of `length` bytes.
    std::string readBack(const std::string& reference, std::int64_t length) {
        // Each request asks at the offset equal to the bytes gathered so far. The loop stops once
        // that count reaches the size the reply reports, so an empty file ends after one request
        // that returns size 0.
        std::string bytes;
        for (;;) {
            const json reply = call("pdfReadChunk", {{"scope", "guest"},
                                                     {"ref", reference},
                                                     {"offset", bytes.size()},
                                                     {"length", length}});
            // Dereferences the decode result without checking it, so invalid base64 from the host
            // would not be caught here.
            const auto piece = base64::decode(reply["data"].get<std::string>());
            bytes.append(piece->begin(), piece->end());
            if (bytes.size() >= reply["size"].get<std::size_t>()) {
                return bytes;
            }
        }
    }
    // Only names with the transfer prefix are counted, so other files in the temporary folder,
    // such as downloads, do not affect the result.
    std::size_t temporaryFiles() {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(temp())) {
            count += entry.path().filename().string().starts_with("quillory-import-") ? 1 : 0;
        }
        return count;
    }
};

TEST_F(NotebookPDFImportsTest, ARealPdfImportsInChunksAndReadsBackByteForByte) {
    const std::string bytes = readFile(fixturePdf("GeoTopo-komprimiert.pdf"));
    // Pieces of 700'000 bytes do not divide the file evenly, so the last chunk is shorter than the
    // others.
    const json reply = import(bytes, 700'000);
    EXPECT_EQ(reply["count"], 117);
    const std::string reference = reply["ref"];
    // The prefix "quillory-pdf:" is 13 characters, so substr(13) is the id. The
    // parse-and-lowercase round trip holds only if the id is already a lower-case UUID.
    ASSERT_TRUE(reference.starts_with("quillory-pdf:"));
    EXPECT_EQ(Uuid::parse(reference.substr(13))->lowercase(), reference.substr(13));
    EXPECT_EQ(readFile(NotebookPDFStore::file(reference, guestLibrary())), bytes);
    // After a successful finish, the temporary file has been moved rather than left beside the
    // stored copy.
    EXPECT_EQ(temporaryFiles(), 0u);
    // 3'145'728 is the largest read length the host accepts; 3'145'729 is refused in
    // ReadingRangesAndTheEndOfTheFile.
    EXPECT_EQ(readBack(reference, 3'145'728), bytes);
    // 1'000'003 is not a multiple of 3, so each piece's base64 carries padding, and the reassembly
    // must still match byte for byte.
    EXPECT_EQ(readBack(reference, 1'000'003), bytes);
    // The library can now name it.
    EXPECT_EQ(call("save", {{"text", libraryText(1, {{{"pdf", reference}}})}, {"base", 0}}), true);
}

TEST_F(NotebookPDFImportsTest, ChunkOffsetsSizesAndResends) {
    const std::size_t mib = 1024 * 1024;
    // Seven MiB are announced, so the chunks below fill it as 3 + 3 + 1 MiB.
    const std::string token = begin(7 * mib);
    const std::string three(3 * mib, 'x');
    EXPECT_EQ(chunk(token, 0, three), 3'145'728);
    // Data already received cannot be sent again, even with identical bytes.
    EXPECT_EQ(chunkError(token, 0, base64::encode(three)), kBadChunk) << "resend at old offset";
    EXPECT_EQ(chunk(token, 3 * mib, three), 6'291'456) << "the transfer stays usable";
    // Each of these requests arrives when exactly 6 MiB have been received. All of them must be
    // refused without advancing the transfer, which is why the final 1 MiB still succeeds at
    // offset 6 MiB afterwards.
    const std::vector<std::pair<std::int64_t, json>> refused = {
        {6 * mib, base64::encode(std::string(mib + 1, 'y'))},  // passes the announced size
        {6 * mib, ""},                                         // empty
        {6 * mib, "QUJD\n"},                                   // not strict base64
        {6 * mib, "QUJD="},
        {6 * mib, 12},
        {6 * mib + 1, base64::encode(std::string(10, 'y'))},       // a gap
        {3 * mib, base64::encode(std::string(10, 'y'))},           // behind
        {6 * mib, base64::encode(std::string(3 * mib + 3, 'y'))},  // text longer than a chunk
    };
    for (const auto& [offset, data] : refused) {
        EXPECT_EQ(chunkError(token, offset, data), kBadChunk) << offset;
    }
    // The offset is refused when sent as a string, even though its value equals the correct next
    // offset.
    EXPECT_EQ(errorOf("pdfImportChunk", {{"scope", "guest"},
                                         {"token", token},
                                         {"offset", "6291456"},
                                         {"data", base64::encode(std::string_view("a"))}}),
              kBadChunk);
    // 7'340'032 is 7 MiB, the full announced size.
    EXPECT_EQ(chunk(token, 6 * mib, std::string(mib, 'z')), 7'340'032);
    // The temporary file already holds every byte before finish is called.
    EXPECT_EQ(fs::file_size(temp() / ("quillory-import-" + token + ".pdf")), 7 * mib);
    // Abort removes the temporary file along with the transfer.
    EXPECT_EQ(call("pdfImportAbort", {{"scope", "guest"}, {"token", token}}), true);
    EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(NotebookPDFImportsTest, FinishOneByteShortKeepsTheTransfer) {
    const std::string bytes = readFile(fixturePdf("pdflatex-4-pages.pdf"));
    const std::string token = begin(static_cast<std::int64_t>(bytes.size()));
    // All but the last byte is sent.
    chunk(token, 0, std::string_view(bytes).substr(0, bytes.size() - 1));
    // A finish on an incomplete transfer throws, but it leaves both the token and the received
    // bytes in place.
    EXPECT_EQ(thrownBy([&] { finish(token); }).message(), "Tệp PDF chưa được chuyển đủ.");
    // The missing byte continues at offset size - 1, which proves the earlier failed finish
    // changed nothing.
    chunk(token, static_cast<std::int64_t>(bytes.size() - 1), bytes.substr(bytes.size() - 1));
    const json reply = finish(token);
    EXPECT_EQ(reply["count"], 4);
    EXPECT_EQ(readFile(NotebookPDFStore::file(reply["ref"].get<std::string>(), guestLibrary())),
              bytes);
}

TEST_F(NotebookPDFImportsTest, AFinishThatFailsTheCheckEndsTheTransfer) {
    // Each case pairs a PDF's bytes with the message its finish must produce.
    struct Case {
        std::string bytes;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"this is not a PDF at all", "Không đọc được định dạng PDF của tệp."},
        {readFile(fixturePdf("libreoffice-writer-password.pdf")),
         "Tệp PDF này yêu cầu mật khẩu mở tài liệu."},
    };
    for (const auto& c : cases) {
        const std::string token = begin(static_cast<std::int64_t>(c.bytes.size()));
        chunk(token, 0, c.bytes);
        // Both failures carry the account domain, unlike the template download error, which uses
        // "Quillory".
        const HostError error = thrownBy([&] { finish(token); });
        EXPECT_EQ(error.message(), c.error);
        EXPECT_EQ(error.domain(), "Quillory.Account");
        // A finish that fails its check closes the transfer: a second finish reports the token as
        // closed rather than repeating the check.
        EXPECT_EQ(thrownBy([&] { finish(token); }).message(), kClosed);
        EXPECT_EQ(temporaryFiles(), 0u);
    }
    // Nothing reached the store: the PDFs folder is either absent or empty.
    EXPECT_FALSE(fs::exists(NotebookPDFStore::directory(guestLibrary())) &&
                 !fs::is_empty(NotebookPDFStore::directory(guestLibrary())));
}

TEST_F(NotebookPDFImportsTest, TokensAndBeginRefusals) {
    // Both a zero size and a size given as text get the same refusal.
    EXPECT_EQ(errorOf("pdfImportBegin", {{"scope", "guest"}, {"size", 0}}), "Tệp PDF trống.");
    EXPECT_EQ(errorOf("pdfImportBegin", {{"scope", "guest"}, {"size", "5"}}), "Tệp PDF trống.");
    const std::string unknown = Uuid::random().lowercase();
    // Aborting a well-formed token that was never begun still succeeds, so an abort can be
    // repeated safely.
    EXPECT_EQ(call("pdfImportAbort", {{"scope", "guest"}, {"token", unknown}}), true);
    // A malformed token, a numeric token and a missing token must each be refused by all three
    // operations with the same message.
    for (const json& token : {json("not-a-uuid"), json(5), json()}) {
        json request = {{"scope", "guest"}, {"offset", 0}, {"data", "QQ=="}};
        if (!token.is_null()) {
            request["token"] = token;
        }
        for (const char* op : {"pdfImportChunk", "pdfImportFinish", "pdfImportAbort"}) {
            EXPECT_EQ(errorOf(op, request), "Mã nhập PDF không hợp lệ.") << op << token.dump();
        }
    }
    // A well-formed but unknown token passes the format check and is then reported as closed.
    EXPECT_EQ(chunkError(unknown, 0, "QQ=="), kClosed);
    // The temporary folder is missing: the transfer cannot start.
    fs::remove_all(temp());
    // With the temporary folder removed, begin cannot create its file. The pending count then
    // shows that no half-registered transfer remains.
    EXPECT_EQ(errorOf("pdfImportBegin", {{"scope", "guest"}, {"size", 5}}),
              "Không tạo được tệp PDF tạm. Hãy kiểm tra dung lượng trống trên iPad.");
    EXPECT_EQ(files->imports().pending(), 0u);
}

TEST_F(NotebookPDFImportsTest, AnAccountSwitchDropsTheOtherScopesTransfers) {
    // Only 5 of the 10 announced bytes are sent, so the transfer is still open when the account
    // switches.
    const std::string token = begin(10);
    chunk(token, 0, "12345");
    signIn("u1");
    // After the switch to u1, a request still in the guest scope gets the account-switch message.
    EXPECT_EQ(errorOf("pdfImportChunk", {{"scope", "guest"},
                                         {"token", token},
                                         {"offset", 5},
                                         {"data", base64::encode(std::string_view("67890"))}}),
              "Thư viện đã chuyển tài khoản.");
    // The switch removes the guest transfer's file immediately rather than waiting for its token
    // to be used.
    EXPECT_EQ(temporaryFiles(), 0u) << "the guest transfer was dropped with its file";
    // The same token under the new scope is simply unknown.
    EXPECT_EQ(errorOf("pdfImportChunk", {{"scope", "u1"},
                                         {"token", token},
                                         {"offset", 5},
                                         {"data", base64::encode(std::string_view("67890"))}}),
              kClosed);
    // A transfer of the current account survives later requests; another scope cannot touch it.
    const std::string mine = begin(4, "u1");
    // Aborting the old guest token under u1 succeeds and leaves `mine` intact, as the next chunk
    // shows.
    EXPECT_EQ(call("pdfImportAbort", {{"scope", "u1"}, {"token", token}}), true);
    EXPECT_EQ(chunk(mine, 0, "abcd", "u1"), 4);
}

// Descriptors this process has open.
std::size_t openDescriptors() {
    // Counts the entries of Linux's /proc/self/fd. The directory iterator holds one descriptor of
    // its own while counting, but it does so on every call, so comparing two counts is still
    // valid.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(NotebookPDFImportsTest, AbandonedTransfersHoldNoDescriptorsAndTheOldestMakeRoom) {
    const std::size_t before = openDescriptors();
    std::vector<std::string> tokens;
    // Ten transfers are begun, each with half of its 8 bytes sent.
    for (int i = 0; i < 10; ++i) {
        tokens.push_back(begin(8));
        chunk(tokens.back(), 0, "1234");
    }
    // An unchanged descriptor count shows that a transfer's file is not kept open between
    // requests.
    EXPECT_EQ(openDescriptors(), before);
    // Eight per scope: the two oldest went as an abort would take them, files included.
    EXPECT_EQ(files->imports().pending(), NotebookPDFImports::transfersPerScope);
    EXPECT_EQ(temporaryFiles(), NotebookPDFImports::transfersPerScope);
    for (int i = 0; i < 2; ++i) {
        // Tokens 0 and 1 were the first begun and are the ones evicted.
        EXPECT_EQ(chunkError(tokens[i], 4, base64::encode(std::string_view("5678"))), kClosed);
    }
    // The others go on where they were, across separate opens of their files.
    chunk(tokens[2], 4, "5678");
    // Token 2 is now at offset 8, so a resend at 4 is refused like any stale offset.
    EXPECT_EQ(chunkError(tokens[2], 4, base64::encode(std::string_view("5678"))), kBadChunk);
    const std::string bytes = readFile(fixturePdf("minimal-document.pdf"));
    // A fresh import sent in 100-byte pieces still completes while the other transfers are
    // pending.
    EXPECT_EQ(import(bytes, 100)["count"], 1);
}

TEST_F(NotebookPDFImportsTest, AnImportedPdfIsOnDiskBeforeTheReplyNamesIt) {
    std::vector<fs::path> synced;
    // The hook records every path that is synced, in order. It is cleared right after the import
    // so later tests record nothing.
    files::observeSyncs([&](const fs::path& path) { synced.push_back(path); });
    const std::string bytes = readFile(fixturePdf("minimal-document.pdf"));
    const json reply = import(bytes, 1000);
    files::observeSyncs(nullptr);
    const fs::path stored = NotebookPDFStore::file(reply["ref"].get<std::string>(), guestLibrary());
    ASSERT_EQ(readFile(stored), bytes);
    // The file's data is synced before its rename into the store, then the name in the new
    // PDFs folder, and the new folder in its library folder.
    const auto at = [&](const fs::path& path) {
        // Returns the index of the first sync of `path`, or synced.size() when the path was never
        // synced; the ASSERT_LT checks below rely on that.
        return std::find(synced.begin(), synced.end(), path) - synced.begin();
    };
    const auto data = std::find_if(synced.begin(), synced.end(), [&](const fs::path& path) {
        // The PDF's data may be synced under its temporary name or under its stored name, so
        // either counts as the data sync.
        return path.filename().string().starts_with("quillory-import-") || path == stored;
    });
    ASSERT_NE(data, synced.end()) << "the PDF's data was never synced";
    const auto pdfs = at(NotebookPDFStore::directory(guestLibrary()));
    ASSERT_LT(pdfs, static_cast<std::ptrdiff_t>(synced.size())) << "PDFs folder never synced";
    EXPECT_LT(data - synced.begin(), pdfs);
    // root() being synced records the new PDFs folder's entry in its library folder.
    EXPECT_LT(at(root()), static_cast<std::ptrdiff_t>(synced.size())) << "new PDFs folder";
}

TEST_F(NotebookPDFImportsTest, StrayFilesOfEndedProcessesAreRemovedAtStart) {
    signIn("u1");
    const fs::path account = root() / "Accounts" / "u1";
    fs::create_directories(account / "PDFs");
    fs::create_directories(root() / "PDFs");
    // Dot-prefixed names with a random suffix beside Library.json and in PDFs folders stand for
    // half-finished saves that were never renamed.
    const fs::path strays[] = {root() / ".Library.json.Ab12Cd", account / ".Library.json.xY98zW",
                               root() / "PDFs" / ".0f8e.pdf.q1w2e3"};
    for (const fs::path& stray : strays) {
        writeFile(stray, "half a save");
    }
    // A real Library.json beside a stray must survive the cleanup.
    writeFile(account / "Library.json", "{}");
    const fs::path stale = temp() / ("quillory-import-" + Uuid::random().lowercase() + ".pdf");
    const fs::path fresh = temp() / ("quillory-import-" + Uuid::random().lowercase() + ".pdf");
    writeFile(stale, "%PDF");
    writeFile(fresh, "%PDF");
    // Only the stale import's time is pushed 25 hours back; the fresh one keeps the current time.
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(25));

    // The cleanup runs with no host instance involved; only the folder locations are passed in.
    NotebookFiles::removeStrayFiles(locations());
    for (const fs::path& stray : strays) {
        EXPECT_FALSE(fs::exists(stray)) << stray;
    }
    EXPECT_TRUE(fs::exists(account / "Library.json"));
    EXPECT_FALSE(fs::exists(stale));
    // A recent import file is kept, because another process may still be writing it.
    EXPECT_TRUE(fs::exists(fresh)) << "a live transfer of another process";
}

TEST_F(NotebookPDFImportsTest, ReadingRangesAndTheEndOfTheFile) {
    const std::string empty = storePdf(guestLibrary(), "");
    const std::string small = storePdf(guestLibrary(), "0123456789");
    const auto read = [&](const std::string& reference, std::int64_t offset, std::int64_t length) {
        return call(
            "pdfReadChunk",
            {{"scope", "guest"}, {"ref", reference}, {"offset", offset}, {"length", length}});
    };
    // Offset 0 of an empty file is accepted and returns size 0 with no data.
    EXPECT_EQ(read(empty, 0, 10), json({{"size", 0}, {"data", ""}}));
    // A long length is clamped to what remains: from offset 8 of 10 bytes, only "89" comes back.
    EXPECT_EQ(read(small, 8, 3'145'728),
              json({{"size", 10}, {"data", base64::encode(std::string_view("89"))}}));
    EXPECT_EQ(read(small, 9, 1),
              json({{"size", 10}, {"data", base64::encode(std::string_view("9"))}}));
    // Offset 10 of a 10-byte file is refused, while offset 0 of the empty file above is allowed.
    // The same offset-equals-size case is therefore accepted only for an empty file.
    EXPECT_EQ(thrownBy([&] { read(small, 10, 1); }).message(), "Vị trí đọc vượt quá cuối tệp PDF.");
    EXPECT_EQ(thrownBy([&] { read(empty, 1, 1); }).message(), "Vị trí đọc vượt quá cuối tệp PDF.");
    // These cover a negative offset, a zero length, a length one above 3'145'728, an offset given
    // as text, a missing ref and a numeric ref.
    const std::vector<json> invalid = {
        {{"ref", small}, {"offset", -1}, {"length", 1}},
        {{"ref", small}, {"offset", 0}, {"length", 0}},
        {{"ref", small}, {"offset", 0}, {"length", 3'145'729}},
        {{"ref", small}, {"offset", "0"}, {"length", 1}},
        {{"offset", 0}, {"length", 1}},
        {{"ref", 3}, {"offset", 0}, {"length", 1}},
    };
    for (json request : invalid) {
        request["scope"] = "guest";
        EXPECT_EQ(errorOf("pdfReadChunk", request), "Phạm vi đọc tệp PDF không hợp lệ.")
            << request.dump();
    }
    // A reference that tries to leave the folder is refused by the id check before any file is
    // opened.
    EXPECT_EQ(thrownBy([&] { read("quillory-pdf:../Library", 0, 1); }).message(),
              "Mã tệp PDF không hợp lệ.");
    // A valid id with no stored file passes through the file system's own error message.
    EXPECT_NE(thrownBy([&] { read("quillory-pdf:" + Uuid::random().lowercase(), 0, 1); })
                  .message()
                  .find("No such file"),
              std::string::npos);
}

// Sets a file's modification time.
void age(const fs::path& file, TimePoint when) {
    // Only whole seconds are kept, and the nanosecond field is 0. The same value is set as both
    // access time and modification time.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    struct timespec times[2] = {{static_cast<time_t>(seconds.count()), 0},
                                {static_cast<time_t>(seconds.count()), 0}};
    // A flag of 0 means a symbolic link is followed.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST_F(NotebookPDFImportsTest, TheSweepKeepsUnreferencedPdfsForSevenDays) {
    const TimePoint start = std::chrono::system_clock::now();
    // The manual clock lets the test advance time in steps without waiting. It is uninstalled at
    // the end so other tests see the real clock again.
    ManualClock clock(start);
    Clock::install(&clock);
    const std::string kept = storePdf(guestLibrary(), "k");
    const std::string dropped = storePdf(guestLibrary(), "d");
    const std::string stray = storePdf(guestLibrary(), "s");  // imported, never saved
    const fs::path pdfs = NotebookPDFStore::directory(guestLibrary());
    // Files whose names are not UUIDs are never swept, even when they are old.
    writeFile(pdfs / "notes.pdf", "n");
    writeFile(pdfs / ".hidden.pdf", "h");
    // An upper-case UUID is not a valid store id, so this file counts as unreferenced even though
    // it has the shape of a stored PDF.
    const std::string upper = Uuid::random().uppercase();
    writeFile(pdfs / (upper + ".pdf"), "u");
    for (const char* name : {"notes.pdf", ".hidden.pdf"}) {
        age(pdfs / name, start - std::chrono::hours(24 * 30));
    }
    age(pdfs / (upper + ".pdf"), start - std::chrono::hours(24 * 30));
    const auto exists = [&](const std::string& reference) {
        return fs::exists(NotebookPDFStore::file(reference, guestLibrary()));
    };
    const auto books = [](std::vector<std::string> refs) {
        json list = json::array();
        for (const auto& r : refs) {
            list.push_back({{"pdf", r}});
        }
        return list;
    };
    std::int64_t revision = 0;
    // Each save names the previous revision as its base and bumps the text's revision, so every
    // call succeeds in order.
    const auto save = [&](std::vector<std::string> refs) {
        ASSERT_EQ(
            call("save", {{"text", libraryText(revision + 1, books(refs))}, {"base", revision}}),
            true);
        ++revision;
    };

    // The 30-day-old upper-case UUID file is removed on the first sweep, while the newly stored
    // PDFs are still too young.
    save({kept, dropped});  // first sweep: only the old upper-case UUID file goes
    EXPECT_FALSE(fs::exists(pdfs / (upper + ".pdf")));
    EXPECT_TRUE(fs::exists(pdfs / "notes.pdf"));
    EXPECT_TRUE(fs::exists(pdfs / ".hidden.pdf"));
    clock.advance(std::chrono::hours(24));
    save({kept});  // "dropped" starts its grace period now
    clock.advance(std::chrono::hours(24 * 7));
    // Since start, stray has gone unreferenced for eight days, and dropped for exactly seven since
    // its reference was removed. So stray goes, and dropped is kept because exactly seven days is
    // not past its limit.
    save({kept});  // stray is eight days old; dropped exactly seven
    EXPECT_FALSE(exists(stray));
    EXPECT_TRUE(exists(dropped));
    clock.advance(std::chrono::seconds(1));
    // One second after the previous sweep, no new sweep runs, so dropped survives although it is
    // now past seven days.
    save({kept});  // swept less than a day ago: nothing is listed
    EXPECT_TRUE(exists(dropped));
    clock.advance(std::chrono::hours(24));
    // A day after the previous sweep, the sweep runs again and removes dropped.
    save({kept});
    EXPECT_FALSE(exists(dropped));
    EXPECT_TRUE(exists(kept));
    Clock::install(nullptr);
}

TEST_F(NotebookPDFImportsTest, TemplateImportChecksSizeAndChecksum) {
    const fs::path source = fixturePdf("minimal-document.pdf");
    const std::string bytes = readFile(source);
    const fs::path download = temp() / "download.pdf";
    writeFile(download, bytes);
    const std::string sum = sha256Hex(bytes);
    // The size is the announced download length that the checks compare against the file.
    const auto size = static_cast<std::int64_t>(bytes.size());
    // The digest the download computed on the way, when given, is the one compared.
    struct Case {
        // The expected SHA-256 as hex.
        std::string checksum;
        // The size the download announced.
        std::int64_t bytes;
        // When not empty, the digest computed during the download, which is compared instead of
        // rereading the file.
        std::string written;
    };
    // The cases are a wrong size; a wrong checksum with no written digest; a correct checksum with
    // a wrong written digest; and a correct written digest against a wrong checksum. Each must
    // fail, showing that the written digest, when given, is what gets compared.
    for (const Case& c : std::vector<Case>{{sum, size + 1, ""},
                                           {std::string(64, '0'), size, ""},
                                           {sum, size, std::string(64, '0')},
                                           {std::string(64, '0'), size, sum}}) {
        const HostError error = thrownBy(
            [&] { files->importTemplate(download, "guest", c.checksum, c.bytes, c.written); });
        EXPECT_EQ(error.message(), "Tệp tải về chưa đầy đủ. Hãy tải lại.") << c.written;
        // This error is in the plain "Quillory" domain, not the account domain that import-check
        // errors use.
        EXPECT_EQ(error.domain(), "Quillory");
    }
    signIn("u1");
    // Without a written digest the file's own SHA-256 is computed and compared.
    const json reply = files->importTemplate(download, "u1", sum, size);
    EXPECT_EQ(reply["count"], 1);
    EXPECT_EQ(readFile(NotebookPDFStore::file(reply["ref"].get<std::string>(),
                                              root() / "Accounts" / "u1" / "Library.json")),
              bytes);
    // A successful template import consumes the downloaded file.
    EXPECT_FALSE(fs::exists(download));
}

}  // namespace
}  // namespace quillory::testing
