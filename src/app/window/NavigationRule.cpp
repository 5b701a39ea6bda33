/*
 * Puts URLs into the form the navigation rule compares, then applies the rule. A file URL is split
 * at its query or fragment, and GLib turns the location into a local path, canonicalises it and
 * turns it back into a URL with the tail reattached. Other URLs pass unchanged, and empty or
 * about:blank becomes nullopt.
 */
#include "app/window/NavigationRule.h"

#include <glib.h>

#include <memory>

#include "app/Envelope.h"

namespace quillory {

namespace {

struct GFreeDeleter {
    void operator()(void* data) const { g_free(data); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

std::string standardizedFileUrl(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    const std::string location(url.substr(0, cut));
    const std::string_view rest = cut == std::string_view::npos ? "" : url.substr(cut);

    char* host = nullptr;
    GCharPtr path(g_filename_from_uri(location.c_str(), &host, nullptr));
    // Takes ownership of the host so it is freed on every return.
    const GCharPtr hostName(host);
    if (!path || (hostName && g_ascii_strcasecmp(hostName.get(), "localhost") != 0)) {
        return std::string(url);  // bad escapes, or a file on another machine: compared as is
    }
    GCharPtr canonical(g_canonicalize_filename(path.get(), "/"));
    GCharPtr standard(g_filename_to_uri(canonical.get(), nullptr, nullptr));
    if (!standard) {
        return std::string(url);
    }
    return std::string(standard.get()) + std::string(rest);
}

}  // namespace

std::optional<std::string> standardizedUrl(std::optional<std::string_view> url) {
    if (!url || url->empty() || *url == "about:blank") {
        return std::nullopt;
    }
    if (urlScheme(*url) == "file") {
        return standardizedFileUrl(*url);
    }
    return std::string(*url);
}

bool navigationAllowed(const std::optional<std::string>& startPage,
                       const std::optional<std::string>& request) {
    const auto start =
        standardizedUrl(startPage ? std::optional<std::string_view>(*startPage) : std::nullopt);
    const auto target =
        standardizedUrl(request ? std::optional<std::string_view>(*request) : std::nullopt);
    // Two nullopts compare equal, so a missing start page admits only loads without a URL.
    return start == target;
}

}  // namespace quillory
