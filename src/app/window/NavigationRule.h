#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillory {

// A URL in the form the navigation rule compares: a file URL with its path made absolute and
// free of "." and ".." segments and its escapes normalised (query and fragment kept as they
// are); any other URL unchanged. "" and "about:blank" stand for "no URL": WebKitGTK shows a
// load without a URL (HTML loaded with no base URL) as about:blank, so both become nullopt.
std::optional<std::string> standardizedUrl(std::optional<std::string_view> url);

// The web view may show only the start page: a navigation is allowed when neither the start page
// nor the request has a URL, or when both standardise to the same URL. `startPage` is absent when
// the start page is missing.
bool navigationAllowed(const std::optional<std::string>& startPage,
                       const std::optional<std::string>& request);

}  // namespace quillory
