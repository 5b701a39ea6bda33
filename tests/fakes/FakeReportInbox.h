#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/FakeFirestore.h"

namespace quillory::fakes {

// The security rules of the project's safety inbox, "safetyInbox/{uid}/reports/{id}": the
// signed-in user `uid` may create a report there — exactly "kind" ("ai-text", "ai-image" or
// "collaboration"), a non-empty "detail", "subjectUid" (all string values) and a "createdAt"
// timestamp — and read it back. Nobody may change, delete or list reports, and nobody but the
// reporter may read them. False for every path outside the inbox.
bool safetyInboxRules(const FirestoreAccess& access);

// The safety inbox inside a FakeFirestore: the same REST interface, documents and errors
// (a report that already exists fails its create precondition with 409 "ALREADY_EXISTS", a
// missing one reads as 404 "NOT_FOUND", someone else's as 403 "PERMISSION_DENIED"), with the
// inbox's rules added in front of the shared-notebook ones, and knobs for what can go wrong
// between a commit and its reply.
class FakeReportInbox {
  public:
    // Installs the rules on `firestore`, which must outlive this object.
    explicit FakeReportInbox(FakeFirestore& firestore);

    // How a commit's reply reaches the client.
    enum class Reply {
        delivered,
        // The commit is applied, then the connection is cut halfway through its reply.
        cut,
        // The commit is applied, then answered 503 "UNAVAILABLE" in place of its reply.
        unavailable,
    };
    // From now on every commit is answered so.
    void answerCommits(Reply reply);
    // From now on every commit waits for FakeServer::release() before it is applied (and
    // answered as answerCommits() says); false goes back to applying them at once.
    void stallCommits(bool stalled = true);

    // "safetyInbox/<uid>/reports/<id>".
    static std::string pathOf(const std::string& uid, const std::string& id);
    // The report as GET answers it ({"name", "fields", "createTime", "updateTime"}), or none.
    std::optional<nlohmann::json> report(const std::string& uid, const std::string& id) const;
    // Every report filed, in path order.
    std::vector<nlohmann::json> reports() const;
    // Files a report directly, bypassing the rules, with "createdAt" the current time.
    void file(const std::string& uid, const std::string& id, const std::string& kind,
              const std::string& detail, const std::string& subjectUid = "");

  private:
    // Installs the commit behaviour the knobs describe; with mutex_ held.
    void installLocked();

    FakeFirestore& firestore_;
    std::mutex mutex_;
    Reply reply_ = Reply::delivered;  // guarded by mutex_
    bool stalled_ = false;            // guarded by mutex_
};

}  // namespace quillory::fakes
