#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which links the bridge hands to the desktop or fetches itself. Each parses the text as sent
// with GLib's URI parser (escapes kept as they are) and refuses text with blanks or control
// characters, which a URL never holds.
namespace quillory::links {

// "openPDFWebsite": an http or https address (scheme in any letter case) with a host and no
// user or password.
bool isWebPage(std::string_view url);

// "calendarGoogleOpen": scheme exactly "https" as sent, no user, password or port (":443"
// counts), a host that is one of `hosts` (compared lower-cased) and a path under "/calendar/".
bool isGoogleEvent(std::string_view url, const std::vector<std::string>& hosts);

// The lower-cased host of a base address ("https://calendar.google.com" → "calendar.google.com"),
// empty when it has none.
std::string hostOf(std::string_view base);

// "readDroppedImage": at most 8,192 bytes, scheme https (any letter case), no user or password,
// no port other than 443, and a DNS name of at least two labels whose last one starts with a
// letter (so no IP address and no single-label name), not under .local, .localhost or
// .internal. Returns the address to fetch, as GLib writes it back, or nullopt.
std::optional<std::string> droppableImage(std::string_view address);

}  // namespace quillory::links
