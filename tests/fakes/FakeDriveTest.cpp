/*
 * Exercises FakeDrive end to end through the real HttpClient. Each test gets a FakeServer serving
 * both Google hosts, a FakeDrive on it whose token lookup reads the fixture's `tokens` map, and a
 * client whose config the server adjusted so requests reach the fake. Tests send the requests the
 * host's backup code makes: a resumable session and its PUTs, an appDataFolder listing by owner
 * property, and an alt=media download. They then check the answers against what the fake recorded
 * through uploads(), files(), calls() and notified(). Other tests cover the owner-query grammar,
 * paging, the drive space with permissions, Google's error bodies, piecewise uploads and the knobs
 * that bend answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/Config.h"
#include "fakes/FakeDrive.h"
#include "net/HttpClient.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using fakes::DriveCaller;
using fakes::FakeDrive;
using fakes::FakeServer;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The appdata scope exactly as a token carries it. Only the first two tokens in the fixture hold
// it, so the profile-only and drive.file tokens reach the scope errors.
constexpr const char* appData = "https://www.googleapis.com/auth/drive.appdata";
// The listing query the host sends: not trashed, and owned by owner-1 through the scribbitOwner
// app property. It holds spaces, quotes and braces, so tests always pass it through encode().
constexpr const char* ownerQuery =
    "trashed = false and appProperties has { key='scribbitOwner' and value='owner-1' }";
// Seven file fields plus nextPageToken, so a test can check that a listing entry holds exactly
// these keys.
constexpr const char* listFields =
    "nextPageToken,files(id,name,size,createdTime,md5Checksum,description,appProperties)";
// A text with a well-known MD5.
constexpr const char* fox = "The quick brown fox jumps over the lazy dog";
// The expected md5Checksum of `fox`, so a listing's digest is checked against a fixed value rather
// than one worked out in the test.
constexpr const char* foxMd5 = "9e107d9d372bb6826bd81d3542a419d6";

// Percent-encodes text for a query string. Unreserved characters (letters, digits, - _ . ~) stay
// as they are, and every other byte becomes %XX with upper-case hex: a space becomes %20, a quote
// %27, '=' becomes %3D.
std::string encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Going through unsigned char keeps bytes above 0x7F non-negative, as std::isalnum
        // requires, and gives the 0-255 value split into two hex digits below.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else {
            // High nibble first, then low nibble: '{' (0x7B) gives '7' and 'B', so %7B.
            out += {'%', digits[byte >> 4], digits[byte & 0xf]};
        }
    }
    return out;
}

// Names of a JSON object's members in iteration order. nlohmann::json's default object keeps its
// keys sorted, so the tests match several keys with UnorderedElementsAre, and ElementsAre only
// where one key is expected.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) {
        names.push_back(name);
    }
    return names;
}

// Members are built in declaration order and destroyed in reverse. `drive` is destroyed before
// `tokens`, and its destructor stops the server, so the lookup lambda never reads a map that is
// gone.
class FakeDriveTest : public ::testing::Test {
  protected:
    FakeDriveTest() {
        // Subject 1001 with appdata, openid and email; subject 2002 with appdata only; and two
        // more tokens for subject 1001, one with only profile scopes and one with only drive.file.
        tokens["ya29.alice"] = {"1001", "alice@gmail.com", {appData, "openid", "email"}};
        tokens["ya29.bob"] = {"2002", "bob@gmail.com", {appData}};
        tokens["ya29.profile-only"] = {"1001", "alice@gmail.com", {"openid", "email"}};
        tokens["ya29.drive-file"] = {
            "1001", "alice@gmail.com", {"https://www.googleapis.com/auth/drive.file"}};
    }

    // Sends one request through the real client. An empty token sends no Authorization header at
    // all, which the upload-session PUTs and the no-credentials error case rely on.
    HttpResponse call(HttpMethod method, const std::string& url, const std::string& token,
                      HttpHeaders headers = {}, std::string body = "") {
        if (!token.empty()) {
            headers.push_back({"Authorization", "Bearer " + token});
        }
        return client.send({.method = method,
                            .url = url,
                            .headers = std::move(headers),
                            .body = std::move(body),
                            .timeout = 20s});
    }
    // A GET on the server's address as subject 1001, unless another token is given.
    HttpResponse get(const std::string& pathAndQuery, const std::string& token = "ya29.alice") {
        return call(HttpMethod::get, server.url(pathAndQuery), token);
    }
    // Builds an appDataFolder listing path with `query` and listFields encoded. `extra` must begin
    // with '&' and is appended raw, so a pageToken inside it needs its own encode().
    std::string listPath(const std::string& query, const std::string& extra = "") {
        return "/drive/v3/files?spaces=appDataFolder&q=" + encode(query) +
               "&fields=" + encode(listFields) + extra;
    }
    // Opens an upload session the way the host does; returns the session's response.
    HttpResponse startUpload(const json& metadata, std::size_t length,
                             const std::string& token = "ya29.alice") {
        // Declares application/zip and `length` up front. The fake records them as declaredType
        // and declaredLength, and a later PUT whose total differs from `length` is refused.
        return call(HttpMethod::post,
                    server.url("/upload/drive/v3/files?uploadType=resumable&fields=" +
                               encode("id,name,createdTime,size")),
                    token,
                    {{"Content-Type", "application/json; charset=UTF-8"},
                     {"X-Upload-Content-Type", "application/zip"},
                     {"X-Upload-Content-Length", std::to_string(length)}},
                    metadata.dump());
    }
    // The Location header, or an empty string when the reply has none.
    std::string location(const HttpResponse& response) {
        return std::string(response.header("Location").value_or(""));
    }

    // Serves both Google hosts, so a download redirected to contentHost lands on the same fake.
    FakeServer server{{std::string(FakeDrive::apisHost), std::string(FakeDrive::contentHost)}};
    std::map<std::string, DriveCaller> tokens;
    // Unknown tokens map to none, which the fake answers with 401. The map is read on every call,
    // so a token a test adds later (as the drive-space test does) works from then on.
    FakeDrive drive{server, [this](std::string_view token) -> std::optional<DriveCaller> {
                        const auto found = tokens.find(std::string(token));
                        if (found == tokens.end()) {
                            return std::nullopt;
                        }
                        return found->second;
                    }};
    // Built from defaults that the server adjusts, so the client's requests to the Google hosts
    // reach it. It must be initialized after `server` and before `client`.
    Config config = [this] {
        Config made = Config::defaults();
        server.applyTo(made);
        return made;
    }();
    HttpClient client{config};
};

// The session metadata the host sends. It is compared whole against the recorded upload, so any
// key the client adds or drops fails that check.
const json backupMetadata = {{"name", "Library.backup"},
                             {"parents", {"appDataFolder"}},
                             {"mimeType", "application/zip"},
                             {"appProperties", {{"scribbitOwner", "owner-1"}}},
                             {"description", "3 notebooks"}};

// --- the host's round trip -----------------------------------------------------------------------

TEST_F(FakeDriveTest, UploadsThroughASessionListsByTheOwnerPropertyAndDownloadsTheBytes) {
    // Opens a session declaring fox's 43 bytes. A session start answers 200 with an empty body and
    // puts the upload address in Location.
    const HttpResponse session = startUpload(backupMetadata, std::strlen(fox));
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(session.body, "");
    EXPECT_EQ(session.declaredLength, 0u);
    EXPECT_THAT(location(session),
                StartsWith("https://www.googleapis.com/upload/drive/v3/files?uploadType="
                           "resumable&upload_id="));

    // The PUT carries no bearer token, because the session address is the credential. One PUT of
    // the whole body completes the upload, and the reply is the file resource limited to the
    // create request's fields.
    const HttpResponse uploaded =
        call(HttpMethod::put, location(session), "", {{"Content-Type", "application/zip"}}, fox);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const json file = json::parse(uploaded.body);
    EXPECT_THAT(keys(file), UnorderedElementsAre("id", "name", "createdTime", "size"));
    const std::string id = file["id"];
    // Ids look like Drive's: at least 33 URL-safe characters.
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{33,}"))) << id;
    EXPECT_EQ(file["name"], "Library.backup");
    // Size is a decimal string, as Drive sends it.
    EXPECT_EQ(file["size"], std::to_string(std::strlen(fox)));
    // createdTime is RFC 3339 UTC with milliseconds.
    EXPECT_TRUE(std::regex_match(file["createdTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << file["createdTime"];

    // What the client sent, as the fake recorded it.
    const auto uploads = drive.uploads();
    // One session recorded under the caller's subject. It holds the metadata exactly as sent, the
    // declared length as the header's text, the bytes received and the new file's id.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].subject, "1001");
    EXPECT_EQ(uploads[0].metadata, backupMetadata);
    EXPECT_EQ(uploads[0].declaredLength, std::to_string(std::strlen(fox)));
    EXPECT_EQ(uploads[0].bytes, fox);
    EXPECT_EQ(uploads[0].fileId, id);

    // Neighbours the query must leave out: another owner's backup, a trashed one, and a file
    // of another Google account.
    drive.addFile(
        "1001", {{"name", "Other.backup"}, {"appProperties", {{"scribbitOwner", "owner-2"}}}}, "x");
    // Right owner but trashed, so the trashed = false clause must drop it.
    drive.addFile("1001",
                  {{"name", "Old.backup"},
                   {"trashed", true},
                   {"appProperties", {{"scribbitOwner", "owner-1"}}}},
                  "y");
    // Same owner property under subject 2002; left out because files are kept per Google account.
    drive.addFile("2002",
                  {{"name", "Bob.backup"}, {"appProperties", {{"scribbitOwner", "owner-1"}}}}, "z");

    const HttpResponse listed = get(listPath(ownerQuery));
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.mimeType, "application/json");
    const json page = json::parse(listed.body);
    // The last page leaves out nextPageToken, and keys() shows that no other member slipped in.
    EXPECT_THAT(keys(page), ElementsAre("files"));  // no nextPageToken on the last page
    ASSERT_EQ(page["files"].size(), 1u);
    const json& entry = page["files"][0];
    EXPECT_THAT(keys(entry), UnorderedElementsAre("id", "name", "size", "createdTime",
                                                  "md5Checksum", "description", "appProperties"));
    EXPECT_EQ(entry["id"], id);
    // The digest of the uploaded bytes, reported because nothing overrode md5Checksum for this
    // file.
    EXPECT_EQ(entry["md5Checksum"], foxMd5);
    // The listing reports the same createdTime that the upload's answer gave.
    EXPECT_EQ(entry["createdTime"], file["createdTime"]);
    EXPECT_EQ(entry["description"], "3 notebooks");
    EXPECT_EQ(entry["appProperties"], json({{"scribbitOwner", "owner-1"}}));

    const HttpResponse media = get("/drive/v3/files/" + id + "?alt=media");
    ASSERT_EQ(media.status, 200);
    EXPECT_EQ(media.body, fox);
    EXPECT_EQ(media.mimeType, "application/zip");
    // Content-Length matches the stored 43 bytes.
    EXPECT_EQ(media.declaredLength, std::strlen(fox));

    // Files belong to the Google account: Bob sees only his own.
    const json bobs = json::parse(get(listPath(ownerQuery), "ya29.bob").body);
    ASSERT_EQ(bobs["files"].size(), 1u);
    EXPECT_EQ(bobs["files"][0]["name"], "Bob.backup");
    // Another account asking for the file by id gets 404, not 403, with the message "File not
    // found: <id>.".
    const HttpResponse foreign = get("/drive/v3/files/" + id + "?alt=media", "ya29.bob");
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(json::parse(foreign.body)["error"]["message"], "File not found: " + id + ".");

    // calls() counts every request that reached an endpoint. The download count includes the 404,
    // and list counts both accounts' listings.
    EXPECT_EQ(drive.calls("create"), 1u);
    EXPECT_EQ(drive.calls("upload"), 1u);
    EXPECT_EQ(drive.calls("list"), 2u);
    EXPECT_EQ(drive.calls("download"), 2u);
}

// about answers only "user", with the two requested fields; permissionId is 20 digits.
TEST_F(FakeDriveTest, AboutAnswersOnlyTheFieldsAskedAndCanReportAnAlias) {
    const HttpResponse about =
        get("/drive/v3/about?fields=" + encode("user(permissionId,emailAddress)"));
    ASSERT_EQ(about.status, 200) << about.body;
    const json body = json::parse(about.body);
    EXPECT_THAT(keys(body), ElementsAre("user"));
    EXPECT_THAT(keys(body["user"]), UnorderedElementsAre("permissionId", "emailAddress"));
    EXPECT_EQ(body["user"]["emailAddress"], "alice@gmail.com");
    EXPECT_TRUE(
        std::regex_match(body["user"]["permissionId"].get<std::string>(), std::regex("[0-9]{20}")));

    // setReportedEmail changes emailAddress only; permissionId stays the same, as the last check
    // shows.
    drive.setReportedEmail("1001", "alice.alias@googlemail.com");
    const json alias = json::parse(
        get("/drive/v3/about?fields=" + encode("user(permissionId,emailAddress)")).body);
    EXPECT_EQ(alias["user"]["emailAddress"], "alice.alias@googlemail.com");
    EXPECT_EQ(alias["user"]["permissionId"], body["user"]["permissionId"]);
}

// --- the listing query and paging ----------------------------------------------------------------

TEST_F(FakeDriveTest, ReadsTheOwnerQueryInTheSpellingsDriveAcceptsAndRefusesTheRest) {
    drive.addFile("1001", {{"appProperties", {{"scribbitOwner", "owner-1"}}}}, "a");
    // A value containing a quote, matched below through the escaped \' spelling.
    drive.addFile("1001", {{"appProperties", {{"scribbitOwner", "it's"}}}}, "b");
    struct Case {
        std::string query;
        int status;
        std::size_t files;
    };
    // Accepted spellings vary spacing, case of AND, and key/value order; value='nobody' parses but
    // matches nothing. Refused ones have an unquoted value, no value, no closing brace, a
    // non-boolean trashed, or an "or" clause.
    const std::vector<Case> cases = {
        {ownerQuery, 200, 1},
        {"trashed=false and appProperties has {key='scribbitOwner' and value='owner-1'}", 200, 1},
        {"  trashed  =  false\tAND appProperties has{ key = 'scribbitOwner' and value = 'owner-1' "
         "} ",
         200, 1},
        {"appProperties has { value='owner-1' and key='scribbitOwner' } and trashed = false", 200,
         1},
        {R"(trashed = false and appProperties has { key='scribbitOwner' and value='it\'s' })", 200,
         1},
        {"trashed = false and appProperties has { key='scribbitOwner' and value='nobody' }", 200,
         0},
        {"trashed = false and appProperties has { key='scribbitOwner' and value=owner-1 }", 400, 0},
        {"trashed = false and appProperties has { key='scribbitOwner' }", 400, 0},
        {"trashed = false and appProperties has { key='scribbitOwner' and value='owner-1' ", 400,
         0},
        {"trashed = maybe", 400, 0},
        {"trashed = false or name = 'x'", 400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpResponse response = get(listPath(c.query));
        ASSERT_EQ(response.status, c.status) << response.body;
        const json body = json::parse(response.body);
        if (c.status == 200) {
            EXPECT_EQ(body["files"].size(), c.files);
        } else {
            // Every refused query gets the same error: message Invalid Value, reason invalid,
            // location q.
            EXPECT_EQ(body["error"]["message"], "Invalid Value");
            EXPECT_EQ(body["error"]["errors"][0]["reason"], "invalid");
            EXPECT_EQ(body["error"]["errors"][0]["location"], "q");
        }
    }
}

TEST_F(FakeDriveTest, PagesThroughAListingAndCanBeMadeToRepeatItsToken) {
    std::vector<std::string> seeded;
    // Five files holding 0 to 4 bytes, with ids kept in the order addFile returned them.
    for (int i = 0; i < 5; ++i) {
        seeded.push_back(drive.addFile(
            "1001",
            {{"name", "b" + std::to_string(i)}, {"appProperties", {{"scribbitOwner", "owner-1"}}}},
            std::string(static_cast<std::size_t>(i), 'x')));
    }
    // Caps pages at 2 although every request asks pageSize=100, so five files come back as pages
    // of 2, 2 and 1.
    drive.setMaxPageSize(2);
    std::vector<std::string> ids;
    std::vector<std::size_t> pageSizes;
    std::string token;
    // Follows nextPageToken until the last page. The ten-page bound ends the loop if a token never
    // stops.
    do {
        const HttpResponse response = get(listPath(
            ownerQuery, "&pageSize=100" + (token.empty() ? "" : "&pageToken=" + encode(token))));
        ASSERT_EQ(response.status, 200) << response.body;
        const json page = json::parse(response.body);
        pageSizes.push_back(page["files"].size());
        for (const json& file : page["files"]) {
            ids.push_back(file["id"]);
        }
        token = page.value("nextPageToken", "");
    } while (!token.empty() && pageSizes.size() < 10);
    // Ids come back in the order the files were added.
    EXPECT_EQ(ids, seeded);
    EXPECT_THAT(pageSizes, ElementsAre(2u, 2u, 1u));

    // pageSize above 1000 is refused with Google's range message.
    const HttpResponse tooBig = get(listPath(ownerQuery, "&pageSize=1001"));
    EXPECT_EQ(tooBig.status, 400);
    EXPECT_EQ(json::parse(tooBig.body)["error"]["message"],
              "Invalid value '1001'. Values must be within the range: [1, 1000]");

    // The cap of 2 still holds, so the first page has a token. With the loop on, every page
    // reached through a token answers that same token and the same entries, so the second and
    // third replies are equal.
    drive.setPageTokenLoop(true);
    const std::string first = json::parse(get(listPath(ownerQuery)).body)["nextPageToken"];
    const json second = json::parse(get(listPath(ownerQuery, "&pageToken=" + encode(first))).body);
    const json third = json::parse(get(listPath(ownerQuery, "&pageToken=" + encode(first))).body);
    EXPECT_EQ(second["nextPageToken"], first);
    EXPECT_EQ(third, second);
}

TEST_F(FakeDriveTest, KeepsTheAppsFilesInTheDriveSpaceAndSharesThemByPermission) {
    // Subject 3003 holds only drive.file and no permission yet.
    tokens["ya29.carol"] = {
        "3003", "carol@gmail.com", {"https://www.googleapis.com/auth/drive.file"}};
    // space=drive targets the user's Drive instead of appDataFolder. The two ids are then chosen
    // by the creates below through their "id" member.
    const json generated =
        json::parse(get("/drive/v3/files/generateIds?space=drive&count=2", "ya29.drive-file").body);
    EXPECT_EQ(generated["kind"], "drive#generatedIds");
    EXPECT_EQ(generated["space"], "drive");
    ASSERT_EQ(generated["ids"].size(), 2u);
    const std::string folder = generated["ids"][0];
    const std::string file = generated["ids"][1];

    const HttpHeaders jsonType = {{"Content-Type", "application/json"}};
    // A metadata-only POST creates the folder. With no fields selection, the reply holds exactly
    // kind, id, name and mimeType.
    const HttpResponse created = call(
        HttpMethod::post, server.url("/drive/v3/files"), "ya29.drive-file", jsonType,
        json{{"id", folder}, {"name", "Class"}, {"mimeType", "application/vnd.google-apps.folder"}}
            .dump());
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(json::parse(created.body),
              json({{"kind", "drive#file"},
                    {"id", folder},
                    {"name", "Class"},
                    {"mimeType", "application/vnd.google-apps.folder"}}));
    // The same id again is a conflict, for a plain create and for an upload session.
    const HttpResponse again = call(HttpMethod::post, server.url("/drive/v3/files"),
                                    "ya29.drive-file", jsonType, json{{"id", folder}}.dump());
    // Reusing a taken id is 409 with reason duplicate, both for a plain create and for an upload
    // session start.
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body)["error"]["errors"][0]["reason"], "duplicate");
    EXPECT_EQ(startUpload({{"id", folder}}, 1, "ya29.drive-file").status, 409);
    // The upload places the file inside the folder through parents; this is what later lets a
    // permission on the folder reach it.
    const HttpResponse session =
        startUpload({{"id", file}, {"parents", {folder}}}, 3, "ya29.drive-file");
    ASSERT_EQ(session.status, 200) << session.body;
    ASSERT_EQ(call(HttpMethod::put, location(session), "", {}, "abc").status, 200);

    // Carol sees nothing until the folder is shared with her, then reads what is inside.
    const std::string media = "/drive/v3/files/" + file + "?alt=media";
    // Before the share, another account sees the file as missing (404).
    EXPECT_EQ(get(media, "ya29.carol").status, 404);
    const std::string permissions = "/drive/v3/files/" + folder + "/permissions";
    // sendNotificationEmail=false keeps this grant out of notified().
    const HttpResponse granted = call(
        HttpMethod::post, server.url(permissions + "?sendNotificationEmail=false"),
        "ya29.drive-file", jsonType,
        json{{"type", "user"}, {"role", "reader"}, {"emailAddress", "carol@gmail.com"}}.dump());
    ASSERT_EQ(granted.status, 200) << granted.body;
    EXPECT_TRUE(drive.notified().empty());
    // Reading works through the permission on the parent folder, not one on the file itself.
    EXPECT_EQ(get(media, "ya29.carol").body, "abc");
    // A reader may not manage the folder's permissions.
    EXPECT_EQ(get(permissions, "ya29.carol").status, 403);

    const json list =
        json::parse(get(permissions + "?fields=" + encode("permissions(id,role,emailAddress)"),
                        "ya29.drive-file")
                        .body);
    // The listing shows the owner's implied permission first and the granted one second. Their ids
    // drive the deletes below, and the grant's id matches the create's reply.
    ASSERT_EQ(list["permissions"].size(), 2u);
    EXPECT_EQ(list["permissions"][0]["role"], "owner");
    EXPECT_EQ(list["permissions"][0]["emailAddress"], "alice@gmail.com");
    const std::string carol = list["permissions"][1]["id"];
    const std::string owner = list["permissions"][0]["id"];
    EXPECT_EQ(json::parse(granted.body)["id"], carol);
    // The owner's permission cannot be deleted: 403.
    EXPECT_EQ(
        call(HttpMethod::delete_, server.url(permissions + "/" + owner), "ya29.drive-file").status,
        403);
    const HttpResponse removed =
        call(HttpMethod::delete_, server.url(permissions + "/" + carol), "ya29.drive-file");
    // Deleting the grant answers 204 with no body and hides the file again; a second delete of the
    // same id is 404.
    EXPECT_EQ(removed.status, 204);
    EXPECT_TRUE(removed.body.empty());
    EXPECT_EQ(get(media, "ya29.carol").status, 404);
    EXPECT_EQ(
        call(HttpMethod::delete_, server.url(permissions + "/" + carol), "ya29.drive-file").status,
        404);
}

// --- errors --------------------------------------------------------------------------------------

TEST_F(FakeDriveTest, AnswersFailuresWithGooglesErrorBodies) {
    struct Case {
        std::string name;
        HttpMethod method;
        std::string pathAndQuery;
        std::string token;
        int status;
        std::string reason;
        std::string message;
        std::string apiStatus;  // error.status, when Google sends one
    };
    const std::string list = listPath(ownerQuery);
    // One case for each way a call is refused: no Authorization header, a token the lookup does
    // not know, a token with no Drive scope, and drive.file without appdata on an appDataFolder
    // listing. Also an unknown file id, about without fields, a selection naming an unknown field,
    // and a multipart upload.
    const std::vector<Case> cases = {
        {"no credentials", HttpMethod::get, list, "", 401, "required",
         "Request is missing required authentication credential.", "UNAUTHENTICATED"},
        {"unknown token", HttpMethod::get, list, "ya29.revoked", 401, "authError",
         "Request had invalid authentication credentials.", "UNAUTHENTICATED"},
        {"no Drive scope", HttpMethod::get, list, "ya29.profile-only", 403,
         "insufficientPermissions", "Request had insufficient authentication scopes.",
         "PERMISSION_DENIED"},
        {"no appdata scope", HttpMethod::get, list, "ya29.drive-file", 403, "insufficientScopes",
         "The granted scopes do not give access to all of the requested spaces.", ""},
        {"unknown file", HttpMethod::get, "/drive/v3/files/1nope?alt=media", "ya29.alice", 404,
         "notFound", "File not found: 1nope.", ""},
        {"about without fields", HttpMethod::get, "/drive/v3/about", "ya29.alice", 400, "required",
         "The 'fields' parameter is required for this method.", ""},
        {"unknown field", HttpMethod::get,
         "/drive/v3/files?spaces=appDataFolder&fields=files(bogus)", "ya29.alice", 400,
         "invalidParameter", "Invalid field selection bogus", ""},
        {"multipart upload", HttpMethod::post, "/upload/drive/v3/files?uploadType=multipart",
         "ya29.alice", 400, "invalid", "Invalid Value", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // call() omits the header when the token is empty, which is how the first case sends no
        // credentials.
        const HttpResponse response = call(c.method, server.url(c.pathAndQuery), c.token);
        ASSERT_EQ(response.status, c.status) << response.body;
        EXPECT_EQ(response.mimeType, "application/json");
        const json error = json::parse(response.body).at("error");
        EXPECT_EQ(error["code"], c.status);
        // Only a prefix of the message is compared, so a message may carry more text after it.
        EXPECT_THAT(error["message"].get<std::string>(), StartsWith(c.message));
        ASSERT_EQ(error["errors"].size(), 1u);
        EXPECT_EQ(error["errors"][0]["domain"], "global");
        EXPECT_EQ(error["errors"][0]["reason"], c.reason);
        // error.status is present only in the 401s and the profile-only 403; value() turns its
        // absence into "" to match the others.
        EXPECT_EQ(error.value("status", ""), c.apiStatus);
        // Every 401 also carries a Bearer WWW-Authenticate challenge naming the Google accounts
        // realm.
        if (c.status == 401) {
            EXPECT_THAT(std::string(response.header("WWW-Authenticate").value_or("")),
                        StartsWith("Bearer realm=\"https://accounts.google.com/\""));
        }
    }
}

// Declares 10 bytes and PUTs 9. The PUT gets 400 and no file is stored, yet the record still holds
// the 9 bytes received.
TEST_F(FakeDriveTest, RefusesAnUploadWhoseLengthDiffersFromTheDeclaredOne) {
    const HttpResponse session = startUpload(backupMetadata, 10);
    ASSERT_EQ(session.status, 200);
    const HttpResponse put = call(HttpMethod::put, location(session), "", {}, "123456789");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(json::parse(put.body)["error"]["code"], 400);
    EXPECT_TRUE(drive.files("1001").empty());
    EXPECT_EQ(drive.uploads().at(0).bytes, "123456789");
}

TEST_F(FakeDriveTest, ResumesAnUploadSentInPiecesAndReportsHowFarItGot) {
    const HttpResponse session = startUpload(backupMetadata, 10);
    ASSERT_EQ(session.status, 200);
    struct Step {
        std::string range;
        std::string body;
        int status;
        std::optional<std::string> received;  // the Range header of a 308
    };
    // A first status query reports nothing received (308 without Range). After bytes 0-3, the 308
    // carries Range bytes=0-3, and a status query repeats it. Bytes 4-9 complete the upload with
    // 200, and a status query after completion answers 200 with the file again.
    const std::vector<Step> steps = {
        {"bytes */10", "", 308, std::nullopt}, {"bytes 0-3/10", "0123", 308, "bytes=0-3"},
        {"bytes */10", "", 308, "bytes=0-3"},  {"bytes 4-9/10", "456789", 200, std::nullopt},
        {"bytes */10", "", 200, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.range);
        const HttpResponse put = call(HttpMethod::put, location(session), "",
                                      {{"Content-Range", step.range}}, step.body);
        ASSERT_EQ(put.status, step.status) << put.body;
        const auto range = put.header("Range");
        // A reply without Range compares as nullopt, matching the steps whose 308 reports nothing
        // received.
        EXPECT_EQ(range ? std::optional<std::string>(*range) : std::nullopt, step.received);
        if (put.status == 200) {
            // Both the completing PUT and the later status query report size "10".
            EXPECT_EQ(json::parse(put.body)["size"], "10");
        }
    }
    const auto files = drive.files("1001");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].bytes, "0123456789");
    // Status queries count as PUTs too, so five steps give puts == 5.
    EXPECT_EQ(drive.uploads().at(0).puts, steps.size());
}

// --- knobs ---------------------------------------------------------------------------------------

TEST_F(FakeDriveTest, AnEndpointCanFailOnceOrRedirectAndThenAnswerForReal) {
    // sequence answers the first list request with 503 backendError and later ones with the real
    // handler; both requests count in calls().
    drive.override("list", fakes::sequence({fakes::driveError(503), drive.handler("list")}));
    const HttpResponse failed = get(listPath(ownerQuery));
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(json::parse(failed.body)["error"]["errors"][0]["reason"], "backendError");
    EXPECT_EQ(get(listPath(ownerQuery)).status, 200);
    EXPECT_EQ(drive.calls("list"), 2u);

    // create redirects to a host outside the fake, and the test sees the 307 itself.
    drive.override("create", fakes::redirect("https://accounts.example.com/elsewhere", 307));
    const HttpResponse moved = startUpload(backupMetadata, 3);
    EXPECT_EQ(moved.status, 307);
    EXPECT_EQ(moved.header("Location"), "https://accounts.example.com/elsewhere");
    drive.clearOverride("create");

    // A session base without /upload/drive/ is still served at that path, so the PUT to it
    // completes.
    drive.setUploadLocationBase("https://www.googleapis.com/drive/v3/files");
    const HttpResponse odd = startUpload(backupMetadata, 3);
    EXPECT_THAT(
        location(odd),
        StartsWith("https://www.googleapis.com/drive/v3/files?uploadType=resumable&upload_id="));
    EXPECT_EQ(call(HttpMethod::put, location(odd), "", {}, "abc").status, 200);
    // For the foreign host only the Location text is checked; no PUT is sent there.
    drive.setUploadLocationBase("https://uploads.example.com/upload/drive/v3/files");
    EXPECT_THAT(location(startUpload(backupMetadata, 3)),
                StartsWith("https://uploads.example.com/upload/drive/v3/files?"));
}

TEST_F(FakeDriveTest, ListingsAndDownloadsCanReportOtherThanTheStoredBytes) {
    // md5Checksum null and no createdTime leave both out of listings, so the entry holds only id,
    // name, size and appProperties.
    const std::string id = drive.addFile(
        "1001", {{"appProperties", {{"scribbitOwner", "owner-1"}}}, {"md5Checksum", nullptr}}, fox,
        std::nullopt);
    json entry = json::parse(get(listPath(ownerQuery)).body)["files"][0];
    EXPECT_THAT(keys(entry), UnorderedElementsAre("id", "name", "size", "appProperties"));
    // From here on, listings report size 999 although 43 bytes are stored.
    drive.reportInListings(id, "size", "999");
    entry = json::parse(get(listPath(ownerQuery)).body)["files"][0];
    EXPECT_EQ(entry["size"], "999");

    struct Case {
        FakeDrive::Corruption corruption;
        std::size_t length;
    };
    const std::size_t size = std::strlen(fox);
    // Each case replaces this file's corruption. sameLength keeps 43 bytes, oneShort gives 42 and
    // oneExtra 44, with Content-Length declared to match.
    for (const Case& c : std::vector<Case>{{FakeDrive::Corruption::sameLength, size},
                                           {FakeDrive::Corruption::oneShort, size - 1},
                                           {FakeDrive::Corruption::oneExtra, size + 1}}) {
        drive.corruptDownloads(c.corruption, id);
        const HttpResponse media = get("/drive/v3/files/" + id + "?alt=media");
        ASSERT_EQ(media.status, 200);
        EXPECT_EQ(media.body.size(), c.length);
        EXPECT_EQ(media.declaredLength, c.length);
        EXPECT_NE(media.body, fox);
    }
    // Back to the stored bytes before the redirect check.
    drive.corruptDownloads(FakeDrive::Corruption::none, id);

    // The 302 points at the same path on contentHost, where the same request with the same token
    // gets the stored bytes.
    drive.redirectDownloadsToContentHost(302);
    const HttpResponse redirected = get("/drive/v3/files/" + id + "?alt=media");
    EXPECT_EQ(redirected.status, 302);
    const std::string target(redirected.header("Location").value_or(""));
    EXPECT_EQ(target, "https://content.googleapis.com/drive/v3/files/" + id + "?alt=media");
    const HttpResponse content = call(HttpMethod::get, target, "ya29.alice");
    EXPECT_EQ(content.status, 200);
    EXPECT_EQ(content.body, fox);
}

TEST_F(FakeDriveTest, HeldAnswersGoOnWhenTheServerReleasesThem) {
    // Empty metadata stores the file in appDataFolder by default, with createdTime now.
    const std::string id = drive.addFile("1001", {}, fox);
    // about stalls before answering, and downloads stall after their first 4 bytes; both wait on
    // the server.
    drive.override("about", fakes::stall(drive.handler("about")));
    drive.holdDownloadsAt(4);
    auto about = std::async(std::launch::async,
                            [&] { return get("/drive/v3/about?fields=user(emailAddress)"); });
    auto media =
        std::async(std::launch::async, [&] { return get("/drive/v3/files/" + id + "?alt=media"); });
    // Releases only after both requests are held, so the release reaches both of them.
    ASSERT_TRUE(server.waitForHeld(2));
    server.release();
    // Once released, about answers in full and the download finishes with all 43 bytes.
    EXPECT_EQ(about.get().status, 200);
    const HttpResponse downloaded = media.get();
    EXPECT_EQ(downloaded.status, 200);
    EXPECT_EQ(downloaded.body, fox);
}

}  // namespace
}  // namespace quillory
