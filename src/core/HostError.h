#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace quillory {

// The one error value of the host. `message` is the complete user-facing text and is exactly
// what the page receives; nothing is prefixed or appended on the way.
class HostError : public std::exception {
public:
    HostError(std::string domain, int code, std::string message)
        : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string domain_;
    int code_;
    std::string message_;
};

// Error domains, one per reporting subsystem.
namespace domains {
inline constexpr std::string_view files = "Quillory";
inline constexpr std::string_view account = "Quillory.Account";
inline constexpr std::string_view shared = "Quillory.Shared";
inline constexpr std::string_view drive = "Quillory.Drive";
inline constexpr std::string_view google = "Quillory.Google";
inline constexpr std::string_view compounds = "Quillory.Compounds";
inline constexpr std::string_view speech = "Quillory.Speech";
inline constexpr std::string_view study = "Quillory.Study";
}  // namespace domains

// One maker per domain. Code is 1 unless the caller's subsystem gives another one (HTTP status
// for transport failures, 1 or 2 for the Google client configuration).
HostError filesIssue(std::string message);
HostError accountIssue(std::string message);
HostError sharedIssue(std::string message, int code = 1);
HostError driveIssue(std::string message, int code = 1);
HostError googleIssue(std::string message, int code = 1);
HostError compoundsIssue(std::string message);
HostError speechIssue(std::string message);
HostError studyIssue(std::string message);

// Failures of platform libraries (libcurl, GLib, the file system, JSON) keep the library's own
// wording; the domain names the library so that a reader of a test failure knows where it came from.
HostError platformError(std::string_view library, std::string message, int code = 0);

}  // namespace quillory
