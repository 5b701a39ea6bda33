/*
 * Checks link text with GLib's URI parser. parse first refuses empty text and any blank, control
 * or DEL byte, and each check then reads the parsed parts. isWebPage accepts http or https with a
 * host and no user info. isGoogleEvent accepts https links under /calendar/ on the given hosts
 * with no port, and hostOf gives a lower-cased host. droppableImage returns an https address with
 * its fragment removed, on a DNS name outside .local, .localhost and .internal.
 */
#include "app/LinkRules.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace quillory::links {

namespace {

struct UriUnref {
    // Frees the GUri when its UriPtr goes out of scope.
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

constexpr std::size_t kLongestDroppedAddress = 8192;

// The parsed URI, or nothing for text GLib refuses or that holds a blank, a control character
// or a NUL.
UriPtr parse(std::string_view text) {
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes up to 0x20 are the space and the ASCII control characters; 0x7F is DEL.
        return byte <= 0x20 || byte == 0x7F;
    });
    if (!plain || text.empty()) {
        return nullptr;
    }
    // g_uri_parse needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string copy(text);
    // G_URI_FLAGS_ENCODED keeps percent-escapes as written instead of decoding them.
    return UriPtr(g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

std::string lowered(const char* text) {
    std::string out = text != nullptr ? text : "";
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return out;
}

bool hasHost(GUri* uri) {
    const char* host = g_uri_get_host(uri);
    return host != nullptr && host[0] != '\0';
}

// "^(?:[a-z0-9][a-z0-9-]*\.)+[a-z][a-z0-9-]*$"
bool isDnsName(std::string_view host) {
    std::size_t labels = 0;
    std::size_t start = 0;
    // Allowing start to equal the size makes a trailing dot yield an empty last label, which is
    // refused. So "a.b." fails, while "a.b" gives two labels and passes.
    while (start <= host.size()) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const std::string_view label = host.substr(start, dot - start);
        const bool last = dot == host.size();
        if (label.empty()) {
            return false;
        }
        const char first = label.front();
        // Only the last label must begin with a letter, so "1.example.com" passes and
        // "example.123" fails.
        const bool firstOk =
            last ? (first >= 'a' && first <= 'z')
                 : ((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'));
        const bool restOk = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (!firstOk || !restOk) {
            return false;
        }
        ++labels;
        start = dot + 1;
    }
    // A single label such as "localhost" does not count as a DNS name.
    return labels >= 2;
}

}  // namespace

bool isWebPage(std::string_view url) {
    const UriPtr uri = parse(url);
    if (!uri) {
        return false;
    }
    const std::string scheme = lowered(g_uri_get_scheme(uri.get()));
    return (scheme == "https" || scheme == "http") && hasHost(uri.get()) &&
           g_uri_get_userinfo(uri.get()) == nullptr;
}

bool isGoogleEvent(std::string_view url, const std::vector<std::string>& hosts) {
    // Compared on the text: a parser hands the scheme back lower-cased.
    if (!url.starts_with("https:")) {
        return false;
    }
    const UriPtr uri = parse(url);
    if (!uri || !hasHost(uri.get()) || g_uri_get_userinfo(uri.get()) != nullptr ||
        g_uri_get_port(uri.get()) != -1) {
        return false;
    }
    const std::string host = lowered(g_uri_get_host(uri.get()));
    const std::string_view path = g_uri_get_path(uri.get());
    return std::find(hosts.begin(), hosts.end(), host) != hosts.end() &&
           path.starts_with("/calendar/");
}

std::string hostOf(std::string_view base) {
    const UriPtr uri = parse(base);
    // A base that cannot be parsed, or one with no host, gives the empty string.
    return uri ? lowered(g_uri_get_host(uri.get())) : std::string();
}

std::optional<std::string> droppableImage(std::string_view address) {
    // The length limit is checked before any parsing.
    if (address.size() > kLongestDroppedAddress) {
        return std::nullopt;
    }
    const UriPtr uri = parse(address);
    if (!uri || lowered(g_uri_get_scheme(uri.get())) != "https" ||
        g_uri_get_userinfo(uri.get()) != nullptr) {
        return std::nullopt;
    }
    const int port = g_uri_get_port(uri.get());
    // An explicit 443 is accepted because it is the default port for https.
    if (port != -1 && port != 443) {
        return std::nullopt;
    }
    const std::string host = lowered(g_uri_get_host(uri.get()));
    for (const std::string_view local : {".local", ".localhost", ".internal"}) {
        if (std::string_view(host).ends_with(local)) {
            return std::nullopt;
        }
    }
    if (!isDnsName(host)) {
        return std::nullopt;
    }
    // GLib returns newly allocated text, which is freed with g_free once it has been copied.
    char* text = g_uri_to_string_partial(uri.get(), G_URI_HIDE_FRAGMENT);
    std::string fetched = text != nullptr ? text : "";
    g_free(text);
    // An empty result from GLib is treated as a refusal.
    return fetched.empty() ? std::nullopt : std::optional(std::move(fetched));
}

}  // namespace quillory::links
