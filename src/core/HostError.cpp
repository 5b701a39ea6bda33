/*
 * Builds HostError values for each subsystem domain in domains::, and for platform libraries under
 * a caller-given domain. Every maker goes through make(), which reorders its arguments into the
 * constructor's order (domain, code, message); files, account, compounds, speech and study always
 * use code 1.
 */
#include "core/HostError.h"

namespace quillory {

namespace {
// The parameter order differs from HostError's constructor, which takes the code before the
// message.
HostError make(std::string_view domain, std::string message, int code) {
    return HostError(std::string(domain), code, std::move(message));
}
}  // namespace

HostError filesIssue(std::string message) { return make(domains::files, std::move(message), 1); }
HostError accountIssue(std::string message) {
    return make(domains::account, std::move(message), 1);
}
HostError sharedIssue(std::string message, int code) {
    return make(domains::shared, std::move(message), code);
}
HostError driveIssue(std::string message, int code) {
    return make(domains::drive, std::move(message), code);
}
HostError googleIssue(std::string message, int code) {
    return make(domains::google, std::move(message), code);
}
HostError compoundsIssue(std::string message) {
    return make(domains::compounds, std::move(message), 1);
}
HostError speechIssue(std::string message) { return make(domains::speech, std::move(message), 1); }
HostError studyIssue(std::string message) { return make(domains::study, std::move(message), 1); }

// The library name becomes the domain as given, for example "file" from files::throwError.
HostError platformError(std::string_view library, std::string message, int code) {
    return make(library, std::move(message), code);
}

}  // namespace quillory
