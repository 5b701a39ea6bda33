/*
 * Table tests for the window's navigation rule and its URL standardisation. With a start page,
 * navigationAllowed accepts a request only when it names the same file after normalising dot
 * segments, escaped letters and doubled slashes. Fragments, queries, other files, other schemes
 * and absent or empty requests are refused. Without a start page, only a missing, empty or
 * about:blank request passes, and the start page itself is refused. standardizedUrl rewrites file
 * URLs that have an empty host and leaves other URLs as they are.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/window/NavigationRule.h"

namespace quillory {
namespace {

using Url = std::optional<std::string>;

TEST(NavigationRule, AllowsOnlyTheStartPage) {
    const Url start = "file:///opt/quillory/share/quillory/Web/index.html";
    struct Case {
        Url start;
        Url request;
        bool allowed;
    };
    const Case cases[] = {
        {start, start, true},
        // Same file written differently.
        {start, "file:///opt/quillory/share/quillory/Web/./index.html", true},
        {start, "file:///opt/quillory/bin/../share/quillory/Web/index.html", true},
        {start, "file:///opt/quillory/share/quillory/Web/%69ndex.html", true},
        {start, "file:///opt//quillory/share/quillory/Web/index.html", true},
        // Other files of the Web folder, in-page and query variants, other schemes.
        {start, "file:///opt/quillory/share/quillory/Web/other.html", false},
        {start, "file:///opt/quillory/share/quillory/Web/", false},
        {start, "file:///opt/quillory/share/quillory/Web/index.html#notes", false},
        {start, "file:///opt/quillory/share/quillory/Web/index.html?x=1", false},
        {start, "https://example.com/", false},
        {start, "about:blank", false},
        {start, std::nullopt, false},
        {start, "", false},
        // Without a start page only a load without a URL passes: the fallback text.
        {std::nullopt, std::nullopt, true},
        {std::nullopt, "about:blank", true},
        {std::nullopt, "", true},
        {std::nullopt, start, false},
        {std::nullopt, "https://example.com/", false},
    };
    // When a case fails, an absent URL is printed as "(none)" so it can be told apart from an
    // empty one.
    for (const auto& c : cases) {
        EXPECT_EQ(navigationAllowed(c.start, c.request), c.allowed)
            << "start " << c.start.value_or("(none)") << " request "
            << c.request.value_or("(none)");
    }
}

TEST(NavigationRule, StandardisesFileUrlsOnly) {
    // The fragment survives standardisation even though navigationAllowed refuses it, so the
    // refusal must come from the rule, not from this rewrite.
    EXPECT_EQ(standardizedUrl("file:///a/b/../c/./d.html#x"), Url("file:///a/c/d.html#x"));
    // An escaped space stays escaped, while an escaped letter like %69 in the rule table still
    // matches.
    EXPECT_EQ(standardizedUrl("file:///a/with%20space.html"), Url("file:///a/with%20space.html"));
    // The scheme is lowercased while its dot segments are resolved.
    EXPECT_EQ(standardizedUrl("FILE:///a/../b.html"), Url("file:///b.html"));
    // Not rewritten: other schemes, and file URLs naming another host.
    EXPECT_EQ(standardizedUrl("https://example.com/a/../b"), Url("https://example.com/a/../b"));
    EXPECT_EQ(standardizedUrl("file://server/a/../b"), Url("file://server/a/../b"));
    EXPECT_EQ(standardizedUrl(std::nullopt), std::nullopt);
    // about:blank gives no standardised URL at all, the same as no URL.
    EXPECT_EQ(standardizedUrl("about:blank"), std::nullopt);
}

}  // namespace
}  // namespace quillory
