/*
 * Checks NotebookLogin's stored JSON form and its public view. Every test starts from sampleLogin
 * and changes one thing: encode and decode must round-trip the record with exactly the fixed keys,
 * and expires is stored as a plain number of seconds from the 2001 reference. The tests also check
 * that providers keeps absent apart from empty, that fromJson or decode throws a HostError naming
 * the bad key, and that publicInfo shows identity fields and neither token.
 */
#include <gtest/gtest.h>

#include "account/NotebookLogin.h"
#include "core/HostError.h"

namespace quillory {
namespace {

using json = nlohmann::json;

// Every string field is non-empty and verified and providers are set, so a field that encode or
// decode drops shows up as an inequality. The tokens hold recognisable text so the publicInfo test
// can search for them.
NotebookLogin sampleLogin() {
    NotebookLogin login;
    login.uid = "Xy7_uid-42";
    login.email = "hoa@example.edu.vn";
    login.name = "Nguyễn Thị Hoa";
    login.verified = true;
    login.refresh = "refresh-token-secret";
    login.token = "id-token-secret";
    // 2026-05-01T10:00:00.5Z: exactly representable as seconds since 2001.
    login.expires = timefmt::fromSecondsSince2001(799322400.5);
    login.providers = std::vector<std::string>{"password", "google.com"};
    return login;
}

// Covers all three provider states (filled, reset to absent, empty vector), and each must compare
// equal to itself after encode then decode.
TEST(NotebookLogin, StoredFormRoundTrips) {
    NotebookLogin withProviders = sampleLogin();
    NotebookLogin withoutProviders = sampleLogin();
    withoutProviders.providers.reset();
    NotebookLogin emptyProviders = sampleLogin();
    emptyProviders.providers = std::vector<std::string>{};
    for (const NotebookLogin& login : {withProviders, withoutProviders, emptyProviders}) {
        EXPECT_EQ(NotebookLogin::decode(login.encode()), login);
    }
    // An empty provider list is known-and-empty, not absent.
    EXPECT_TRUE(NotebookLogin::decode(emptyProviders.encode()).providers.has_value());
}

// The whole parsed object is compared, so an extra, renamed or missing key fails. The half second
// in expires must survive as a fractional number.
TEST(NotebookLogin, StoredFormHasTheFixedKeys) {
    const json stored = json::parse(sampleLogin().encode());
    EXPECT_EQ(stored, json::parse(R"({
        "uid": "Xy7_uid-42", "email": "hoa@example.edu.vn", "name": "Nguyễn Thị Hoa",
        "verified": true, "refresh": "refresh-token-secret", "token": "id-token-secret",
        "expires": 799322400.5, "providers": ["password", "google.com"]})"));

    NotebookLogin absent = sampleLogin();
    absent.providers.reset();
    // Absent providers are left out of the stored object, not written as null or as an empty
    // array.
    EXPECT_FALSE(json::parse(absent.encode()).contains("providers"));
}

TEST(NotebookLogin, ExpiresIsSecondsSince2001) {
    NotebookLogin login = sampleLogin();
    // 00:01:40 is 100 seconds after the reference midnight, so encode must write 100.0.
    login.expires = *timefmt::parseIso8601("2001-01-01T00:01:40Z");
    EXPECT_EQ(json::parse(login.encode())["expires"], 100.0);

    json stored = json::parse(sampleLogin().encode());
    stored["expires"] = 0;  // an integer is a number too
    EXPECT_EQ(NotebookLogin::fromJson(stored).expires,
              *timefmt::parseIso8601("2001-01-01T00:00:00Z"));
    // 2000 had 366 days, and 366 × 86400 = 31622400 seconds, so this checks that negative offsets
    // before the reference decode too.
    stored["expires"] = -31622400.0;  // the leap year 2000 before the reference date
    EXPECT_EQ(NotebookLogin::fromJson(stored).expires,
              *timefmt::parseIso8601("2000-01-01T00:00:00Z"));
}

// Absent and null both decode to an empty optional, but an empty array decodes to a present, empty
// list.
TEST(NotebookLogin, ProvidersMayBeAbsentOrNullOnly) {
    json stored = json::parse(sampleLogin().encode());
    stored.erase("providers");
    EXPECT_FALSE(NotebookLogin::fromJson(stored).providers);
    stored["providers"] = nullptr;
    EXPECT_FALSE(NotebookLogin::fromJson(stored).providers);
    stored["providers"] = json::array();
    EXPECT_EQ(NotebookLogin::fromJson(stored).providers, std::vector<std::string>{});
}

// Each case removes one required key or gives it a wrong JSON type. fromJson must throw a
// HostError whose message contains that key.
TEST(NotebookLogin, DecodingRefusesIncompleteOrMistypedRecords) {
    const json good = json::parse(sampleLogin().encode());
    struct Case {
        std::string key;
        std::optional<json> value;  // none: the key is removed
    };
    // No type is coerced: verified as 1 or "true" and expires as a digit string are refused.
    // providers may be left out, but when present it must be an array of strings, so a bare string
    // or an array holding 7 fails.
    const std::vector<Case> cases = {
        {"uid", std::nullopt},     {"email", std::nullopt},
        {"name", std::nullopt},    {"verified", std::nullopt},
        {"refresh", std::nullopt}, {"token", std::nullopt},
        {"expires", std::nullopt}, {"uid", 42},
        {"email", nullptr},        {"verified", "true"},
        {"verified", 1},           {"token", json::array()},
        {"expires", "799322400"},  {"expires", nullptr},
        {"providers", "password"}, {"providers", json{"password", 7}},
    };
    for (const Case& c : cases) {
        // A fresh copy of the good record each pass keeps exactly one key wrong per case.
        json stored = good;
        if (c.value) {
            stored[c.key] = *c.value;
        } else {
            stored.erase(c.key);
        }
        // Attaches the mutated record to any failure raised in this pass.
        SCOPED_TRACE(stored.dump());
        try {
            NotebookLogin::fromJson(stored);
            // Reaching this line means a bad record was accepted.
            ADD_FAILURE() << "decoded";
        } catch (const HostError& error) {
            EXPECT_NE(error.domain(), "Quillory.Account") << "a decoding error is the decoder's";
            EXPECT_NE(error.message().find(c.key), std::string::npos) << error.message();
        }
    }
    // Text that is empty, not JSON, a non-object top level, null, or a cut-off object must also
    // end in HostError, not in a parser exception.
    for (const std::string_view text : {"", "not json", "[]", "null", "{\"uid\":"}) {
        EXPECT_THROW(NotebookLogin::decode(text), HostError) << text;
    }
}

// An unknown key, even one holding a nested object, is skipped, and the record still equals the
// sample.
TEST(NotebookLogin, UnknownKeysAreIgnored) {
    json stored = json::parse(sampleLogin().encode());
    stored["future"] = {{"nested", true}};
    EXPECT_EQ(NotebookLogin::fromJson(stored), sampleLogin());
}

// providersKnown is the only way a reader can tell unknown providers from an empty list, because
// absent providers are shown as an empty array with the flag false.
TEST(NotebookLogin, PublicInfoShowsIdentityButNoTokens) {
    const NotebookLogin login = sampleLogin();
    EXPECT_EQ(login.publicInfo(), json::parse(R"({
        "uid": "Xy7_uid-42", "email": "hoa@example.edu.vn", "name": "Nguyễn Thị Hoa",
        "verified": true, "providers": ["password", "google.com"], "providersKnown": true})"));

    NotebookLogin unknown = sampleLogin();
    unknown.providers.reset();
    unknown.verified = false;
    unknown.email.clear();
    EXPECT_EQ(unknown.publicInfo(), json::parse(R"({
        "uid": "Xy7_uid-42", "email": "", "name": "Nguyễn Thị Hoa",
        "verified": false, "providers": [], "providersKnown": false})"));

    // Searches the whole dumped text, so a token placed under any key would fail.
    const std::string shown = login.publicInfo().dump();
    EXPECT_EQ(shown.find(login.token), std::string::npos);
    EXPECT_EQ(shown.find(login.refresh), std::string::npos);
}

}  // namespace
}  // namespace quillory
