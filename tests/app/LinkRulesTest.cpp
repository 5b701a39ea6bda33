// Which links the bridge opens or fetches, and how a typed key is trimmed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/LinkRules.h"
#include "core/Utf8.h"

namespace quillory {
namespace {

TEST(LinkRulesTest, WebPages) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.org/doc.pdf", true},
        {"http://example.org", true},
        {"HTTPS://Example.org/A?b=1#c", true},
        {"HtTp://example.org/", true},
        {"ftp://example.org/file", false},
        {"javascript:alert(1)", false},
        {"mailto:lan@example.org", false},
        {"file:///etc/passwd", false},
        {"https://user:secret@example.org/", false},
        {"https://user@example.org/", false},
        {"https:///path-only", false},
        {"https://exa mple.org/", false},
        {"https://example.org/\n", false},
        {"example.org", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases) {
        EXPECT_EQ(links::isWebPage(url), accepted) << url;
    }
}

TEST(LinkRulesTest, GoogleCalendarEvents) {
    const std::vector<std::string> hosts = {"calendar.google.com", "www.google.com"};
    const std::pair<const char*, bool> cases[] = {
        {"https://calendar.google.com/calendar/event?eid=abc", true},
        {"https://www.google.com/calendar/event?eid=abc", true},
        {"https://CALENDAR.google.com/calendar/r", true},
        {"HTTPS://calendar.google.com/calendar/r", false},
        {"Https://calendar.google.com/calendar/r", false},
        {"http://calendar.google.com/calendar/r", false},
        {"https://calendar.google.com:443/calendar/r", false},
        {"https://calendar.google.com:8443/calendar/r", false},
        {"https://u:p@calendar.google.com/calendar/r", false},
        {"https://calendar.google.com/calendarx", false},
        {"https://calendar.google.com/drive/calendar/", false},
        {"https://calendar.google.com.evil.example/calendar/r", false},
        {"https://evil.example/calendar/r", false},
    };
    for (const auto& [url, accepted] : cases) {
        EXPECT_EQ(links::isGoogleEvent(url, hosts), accepted) << url;
    }
    EXPECT_EQ(links::hostOf("https://Calendar.Google.com"), "calendar.google.com");
    EXPECT_EQ(links::hostOf("not a url"), "");
}

TEST(LinkRulesTest, DroppedImageAddresses) {
    const std::pair<std::string, bool> cases[] = {
        {"https://images.example.org/cell.png", true},
        {"HTTPS://cdn.example.org:443/a/b.jpg?x=1", true},
        {"https://a-b.c1.example.co/x", true},
        {"http://images.example.org/cell.png", false},
        {"https://images.example.org:8443/cell.png", false},
        {"https://user@images.example.org/cell.png", false},
        {"https://localhost/cell.png", false},
        {"https://printer.local/scan.png", false},
        {"https://app.localhost/x.png", false},
        {"https://metadata.google.internal/computeMetadata", false},
        {"https://127.0.0.1/x.png", false},
        {"https://10.0.0.8/x.png", false},
        {"https://[::1]/x.png", false},
        {"https://example.123/x.png", false},
        {"https://-bad.example.org/x.png", false},
        {"https://bad..example.org/x.png", false},
        {"https://images.example.org/" + std::string(8192, 'a'), false},
    };
    for (const auto& [address, accepted] : cases) {
        EXPECT_EQ(links::droppableImage(address).has_value(), accepted) << address.substr(0, 80);
    }
    const std::string longest = "https://images.example.org/";
    EXPECT_TRUE(links::droppableImage(longest + std::string(8192 - longest.size(), 'a')));
}

TEST(LinkRulesTest, TypedKeysLoseSurroundingWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  sk-key\n", "sk-key"}, {"\u00A0\tsk-key\u3000\u2028", "sk-key"},
        {"sk key", "sk key"},     {" sk-\u00A0-key ", "sk-\u00A0-key"},
        {"\u00A0", ""},           {"", ""},
        {"khóa", "khóa"},
    };
    for (const auto& [typed, kept] : cases) {
        EXPECT_EQ(utf8::trimmed(typed), kept) << typed;
    }
}

}  // namespace
}  // namespace quillory
