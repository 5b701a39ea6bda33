// Content reports: one document in the project's safety inbox per report, written under the
// reporter's user (a throw-away anonymous one for the guest library) and confirmed by reading it
// back when the write's reply does not say it was made.

#include <chrono>
#include <optional>

#include "account/AccountService.h"
#include "account/internal/AccountText.h"
#include "core/Arguments.h"
#include "core/Utf8.h"
#include "core/HostError.h"
#include "core/Time.h"
#include "core/Uuid.h"
#include "shared/FirestoreValues.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kEnterReport = "Hãy nhập nội dung báo cáo, tối đa 1.600 ký tự.";
constexpr std::string_view kInvalidSubject = "Người được báo cáo không hợp lệ.";
constexpr std::string_view kAccountChanged = "Tài khoản đã thay đổi.";
constexpr std::string_view kNotConfirmed = "Chưa xác nhận được báo cáo. Bạn có thể thử gửi lại.";
constexpr std::string_view kNoResponse = "Không nhận được phản hồi.";

constexpr std::size_t kLongestDetail = 1600;
constexpr std::size_t kLongestUid = 128;
constexpr auto kReportWait = 25s;
// The anonymous reporter is renewed when it is this close to expiry, like the session's login.
constexpr auto kRenewalMargin = 90s;

using accounttext::fail;

bool isReportKind(std::string_view kind) {
    return kind == "ai-text" || kind == "ai-image" || kind == "collaboration";
}

// What a report document holds besides its server-stamped "createdAt".
struct Report {
    std::string kind;
    std::string detail;
    std::string subjectUid;

    json fields() const {
        return {{"kind", firestore::stringValue(kind)},
                {"detail", firestore::stringValue(detail)},
                {"subjectUid", firestore::stringValue(subjectUid)}};
    }
    // Whether a stored document's "fields" hold this report.
    bool isIn(const json& stored) const {
        const std::string* storedKind = firestore::stringField(stored, "kind");
        const std::string* storedDetail = firestore::stringField(stored, "detail");
        const std::string* storedSubject = firestore::stringField(stored, "subjectUid");
        return storedKind != nullptr && *storedKind == kind && storedDetail != nullptr &&
               *storedDetail == detail && storedSubject != nullptr && *storedSubject == subjectUid;
    }
};

}  // namespace

std::string AccountService::contentReport(const json& request, const std::string& scope) {
    {
        const std::lock_guard lock(mutex_);
        if (reporting_) {
            fail(kEnterReport);
        }
    }
    const std::string* kind = args::string(request, "kind");
    const std::string* detail = args::string(request, "detail");
    const std::string* id = args::string(request, "id");
    Report report;
    report.detail = detail != nullptr ? utf8::trimmed(*detail) : std::string();
    const std::size_t length = args::characterCount(report.detail);
    const std::optional<Uuid> reportId = id != nullptr ? Uuid::parse(*id) : std::nullopt;
    if (kind == nullptr || !isReportKind(*kind) || length == 0 || length > kLongestDetail ||
        !reportId) {
        fail(kEnterReport);
    }
    report.kind = *kind;
    report.subjectUid = args::stringOr(request, "subjectUid", "");
    const bool validSubject = report.kind == "collaboration"
                                  ? scope != guestScope && report.subjectUid != scope &&
                                        accounttext::matchesToken(report.subjectUid, 1, kLongestUid)
                                  : report.subjectUid.empty();
    if (!validSubject) {
        fail(kInvalidSubject);
    }

    std::int64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        // Another report may have started since the first look.
        if (reporting_) {
            fail(kEnterReport);
        }
        reporting_ = true;
        generation = generation_;
    }
    struct InFlight {
        AccountService& service;
        ~InFlight() {
            const std::lock_guard lock(service.mutex_);
            service.reporting_ = false;
        }
    } const inFlight{*this};

    const bool guest = scope == guestScope;
    const NotebookLogin reporter = guest ? guestReporter() : current(scope, false);
    {
        // The user may have signed in, out or elsewhere while the reporter was obtained: the
        // report must not be filed under an identity the library has left.
        const std::lock_guard lock(mutex_);
        if (generation != generation_ || currentScopeLocked() != scope) {
            fail(kAccountChanged);
        }
    }

    // A guest's anonymous user files one report, so its uid is the document id; a signed-in
    // user's retry of the same report addresses the same document through the report's id.
    const std::string documentId = guest ? reporter.uid : reportId->lowercase();
    const std::string database = "projects/" + endpoints_.projectId + "/databases/(default)";
    const std::string name =
        database + "/documents/safetyInbox/" + reporter.uid + "/reports/" + documentId;
    // Created only when missing, so that a retry cannot overwrite what an earlier attempt filed.
    const json write =
        firestore::updateWrite(name, report.fields(), {.stamped = {"createdAt"}, .create = true});
    const Answer written = get({
        .url = endpoints_.firestore + "/v1/" + database + "/documents:commit",
        .json = firestore::commitBody(json::array({write})),
        .bearer = reporter.token,
        .wait = kReportWait,
    });

    if (written.response.status != 200) {
        // The write may have been made with its reply lost, or made by an earlier attempt whose
        // reply was lost: the document itself says which.
        const Answer read = get({
            .url = endpoints_.firestore + "/v1/" + name,
            .bearer = reporter.token,
            .wait = kReportWait,
        });
        const int status = read.response.status;
        // libcurl fails on anything that is not HTTP; a status line it passed without a
        // readable code leaves none.
        if (status < 100) {
            fail(kNoResponse);
        }
        const auto fields = read.object.find("fields");
        const bool confirmed = status == 200 && fields != read.object.end() && report.isIn(*fields);
        if (!confirmed) {
            if (guest && status == 200) {
                // Another report sits where this one should go: an earlier attempt was filed
                // after all, and this one differs from it. The anonymous user has made its one
                // report, so the retry needs a new one.
                dropGuestReporter(reporter);
            }
            fail(kNotConfirmed);
        }
    }

    if (guest) {
        dropGuestReporter(reporter);
    }
    return documentId;
}

NotebookLogin AccountService::guestReporter() {
    if (storage_.loadIdentity(AccountVault::sessionSlot)) {
        fail(kAccountChanged);
    }
    std::optional<NotebookLogin> reporter = storage_.loadIdentity(AccountVault::guestReportSlot);
    if (!reporter) {
        reporter = local(auth("signUp", {{"returnSecureToken", true}}));
    } else if (reporter->expires - Clock::current().now() <= kRenewalMargin) {
        reporter = refresh(*reporter);
    }
    storage_.saveIdentity(*reporter, AccountVault::guestReportSlot);
    return *reporter;
}

void AccountService::dropGuestReporter(const NotebookLogin& reporter) {
    try {
        auth("delete", {{"idToken", reporter.token}});
    } catch (const HostError&) {
        // Nothing is lost: the anonymous user is not used again either way.
    }
    storage_.saveIdentity(std::nullopt, AccountVault::guestReportSlot);
}

}  // namespace quillory
