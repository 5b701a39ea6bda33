/*
 * Builds the fallback service table, in which every slot throws the HostError of the service that
 * owns it, so a request routed before a real service is installed still gets that service's own
 * refusal text. `refusing` turns an error maker and a message into a ServiceCall that ignores its
 * arguments and throws. The slots with other shapes (study, reviews, template download and both
 * sheet flows) get their own throwing lambdas. The host then overwrites slots one by one.
 */
#include "app/BridgeServices.h"

#include "core/HostError.h"

namespace quillory {

namespace {

// Only the pointer is captured; every caller passes an `unservedText` constant, which points at a
// string literal with static storage and so outlives the closure.
ServiceCall refusing(HostError (*maker)(std::string), const char* text) {
    return [maker, text](const std::string&, const nlohmann::json&) -> nlohmann::json {
        throw maker(text);
    };
}

// These wrappers have exactly the `HostError(std::string)` shape that `refusing` takes;
// `accountIssue` and `compoundsIssue` are passed to it directly.
HostError sharedMaker(std::string message) { return sharedIssue(std::move(message)); }
HostError driveMaker(std::string message) { return driveIssue(std::move(message)); }

}  // namespace

BridgeServices BridgeServices::unserved() {
    BridgeServices services;
    services.account = refusing(accountIssue, unservedText::account);
    services.drive = refusing(driveMaker, unservedText::drive);
    services.shared = refusing(sharedMaker, unservedText::shared);
    services.googleCalendar = refusing(accountIssue, unservedText::googleCalendar);
    services.studyTools = [](const std::string&, const nlohmann::json&,
                             const StudyWindow&) -> nlohmann::json {
        throw studyIssue(unservedText::studyTools);
    };
    services.reviews = [](const std::string&, const nlohmann::json&,
                          const StudyWindow&) -> nlohmann::json {
        throw filesIssue(unservedText::files);
    };
    // The compounds and dropped-image slots both use the general files text, but compounds throws
    // it under its own issue kind.
    services.compounds = refusing(compoundsIssue, unservedText::files);
    services.droppedImage = refusing(accountIssue, unservedText::files);
    services.templateDownload = [](const nlohmann::json&) -> SavedFile {
        throw accountIssue(unservedText::files);
    };
    // Until the sheet flows exist, each answers as the service its first step belongs to.
    services.googleSheet = [](const std::string& op, const nlohmann::json&,
                              const std::shared_ptr<WebAuthSheet>&) -> nlohmann::json {
        // The order matters because names are tested in turn: a name beginning with "account" gets
        // the account text, "calendarGoogleConnect" gets the calendar text, and any other name,
        // such as a Drive step, falls through to the Drive text.
        if (op.starts_with("account")) {
            throw accountIssue(unservedText::account);
        }
        if (op == "calendarGoogleConnect") {
            throw accountIssue(unservedText::googleCalendar);
        }
        throw driveIssue(unservedText::drive);
    };
    services.microsoftSheet = [](const std::string&, const nlohmann::json&,
                                 const MicrosoftSheets&) -> nlohmann::json {
        throw accountIssue(unservedText::account);
    };
    return services;
}

}  // namespace quillory
