// Page edits of a shared notebook: one operation per change of an item, stored as the item's
// current state (elements/{key}) and as a log entry that is never overwritten
// (operations/{version}), both in one commit.

#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "core/Arguments.h"
#include "core/HostError.h"
#include "core/JsonText.h"
#include "shared/FirestoreValues.h"
#include "shared/SharedNotebooks.h"
#include "shared/internal/SharedCommon.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using sharednotes::issue;

// User-facing refusal texts; each check below throws issue with the one that names what was wrong.
constexpr const char* kInvalidChange = "Thay đổi trên trang không hợp lệ.";
constexpr const char* kInvalidStroke = "Nét viết không hợp lệ.";
constexpr const char* kInvalidText = "Thay đổi văn bản không hợp lệ.";
constexpr const char* kInvalidStyle = "Kiểu đoạn văn không hợp lệ.";
constexpr const char* kInvalidOrder = "Thứ tự đoạn văn không hợp lệ.";
constexpr const char* kMissingField = "Thiếu trường của thay đổi trên trang.";
constexpr const char* kInvalidTime = "Mốc thời gian đồng bộ không hợp lệ.";
constexpr const char* kUnreadableChanges = "Không đọc được các thay đổi.";

// kLargestPayload bounds the payload in bytes, as std::string::size counts them, and is checked
// before the depth scan and the parse; kMostBlocks caps a text document's block count.
constexpr std::size_t kLargestPayload = 400'000;
constexpr std::size_t kMostBlocks = 2400;
// Deeper payloads are no stroke or document the page makes; refusing them before parsing keeps
// the parser's recursion bounded.
constexpr int kDeepestPayload = 64;

// The seven text fields of an operation, in the order the page reads them.
constexpr std::array<const char*, 7> kTextFields = {"version",  "pageId", "itemId", "payload",
                                                    "previous", "author", "key"};

// An ink stroke: points as finite number triples, and a pen size from 0.1 to 150.
void checkStroke(const json& element) {
    // Comparing a json value with "ink" is false for any non-string, so a wrong type is refused
    // too; pts must be a non-empty flat array whose length is a multiple of three, such as six
    // numbers for two points.
    const json* type = args::find(element, "t");
    const json* points = args::find(element, "pts");
    const json* size = args::find(element, "size");
    if (type == nullptr || *type != "ink" || points == nullptr || !points->is_array() ||
        points->empty() || points->size() % 3 != 0 || size == nullptr || !size->is_number()) {
        throw issue(kInvalidStroke);
    }
    for (const json& value : *points) {
        if (!value.is_number() || !std::isfinite(value.get<double>())) {
            throw issue(kInvalidStroke);
        }
    }
    const double pen = size->get<double>();
    // Written as a negated range so NaN, which fails every comparison, is refused as well; 0.1 and
    // 150 themselves pass.
    if (!(pen >= 0.1 && pen <= 150)) {
        throw issue(kInvalidStroke);
    }
}

// A text document: one paragraph's content with its style, or the order of its paragraphs.
void checkText(const json& element, const std::string& item) {
    const json* type = args::find(element, "t");
    const json* blocks = args::find(element, "blocks");
    if (type == nullptr || *type != "doc" || blocks == nullptr || !blocks->is_array() ||
        blocks->empty() || blocks->size() > kMostBlocks) {
        throw issue(kInvalidText);
    }
    // A single block whose id is the item itself is a paragraph's content, and only its style is
    // checked; any other shape is read as a paragraph order.
    if (blocks->size() == 1) {
        const json& only = blocks->front();
        if (const std::string* id = args::string(only, "id"); id != nullptr && *id == item) {
            const std::string* style = args::string(only, "t");
            if (style == nullptr ||
                (*style != "p" && *style != "m" && *style != "tb" && *style != "i")) {
                throw issue(kInvalidStyle);
            }
            return;
        }
    }
    // In an order list every block must be an object of exactly two keys: t equal to "p" and an id
    // that SharedNotebooks::identifier accepts.
    for (const json& block : *blocks) {
        const json* id = args::find(block, "id");
        if (!block.is_object() || block.size() != 2 || args::stringOr(block, "t", "") != "p" ||
            id == nullptr) {
            throw issue(kInvalidOrder);
        }
        SharedNotebooks::identifier(*id);
    }
}

// The page's form of a stored operation; the document's strings are moved, not copied.
json wireOperation(json&& document) {
    // A document without fields gets a null pointer here, which the check below turns into
    // kInvalidChange before any dereference.
    json* fields =
        document.is_object() && document.contains("fields") ? &document["fields"] : nullptr;
    const auto deleted =
        fields != nullptr ? firestore::booleanField(*fields, "deleted") : std::nullopt;
    const std::string* updatedAt =
        fields != nullptr ? firestore::timestampField(*fields, "updatedAt") : nullptr;
    if (!deleted || updatedAt == nullptr) {
        throw issue(kInvalidChange);
    }
    json wire = {{"deleted", *deleted}, {"updatedAt", *updatedAt}};
    // Each of the seven text fields must hold a stringValue string; those strings are moved out,
    // so the document is left with emptied values and must not be read again.
    for (const char* name : kTextFields) {
        auto field = fields->find(name);
        if (field == fields->end() || !field->is_object()) {
            throw issue(kMissingField);
        }
        auto text = field->find("stringValue");
        if (text == field->end() || !text->is_string()) {
            throw issue(kMissingField);
        }
        wire[name] = std::move(*text);
    }
    return wire;
}

}  // namespace

json SharedNotebooks::editCommit(const json& request, const std::string& doc,
                                 const std::string& uid, bool paragraph) {
    // page, item and version pass identifier before any of them is joined into a document path
    // below.
    const std::string page = identifier(sharednotes::argument(request, "page"));
    const std::string item = identifier(sharednotes::argument(request, "item"));
    const std::string version = identifier(sharednotes::argument(request, "version"));
    const std::string* previous = args::string(request, "previous");
    const auto deleted = args::boolean(request, "deleted");
    const std::string* payload = args::string(request, "payload");
    // previous is limited to 128 characters as args::characterCount counts them, not bytes, and
    // must differ from version, so an operation never names itself as its predecessor.
    if (previous == nullptr || args::characterCount(*previous) > 128 || *previous == version ||
        !deleted || payload == nullptr || payload->size() > kLargestPayload) {
        throw issue(kInvalidChange);
    }

    // The depth scan works on the raw text, so a deeply nested payload is refused without reaching
    // the recursive parser.
    if (jsontext::nestedDeeperThan(*payload, kDeepestPayload)) {
        throw issue(kInvalidChange);
    }
    json parsed;
    try {
        parsed = json::parse(*payload);
    } catch (const json::exception& error) {
        // A parse failure becomes a platform error carrying the library's message and numeric id,
        // not an issue.
        throw platformError("json", error.what(), error.id);
    }
    // The payload must be a one-element array whose object carries the same id as the request's
    // item.
    if (!parsed.is_array() || parsed.size() != 1 || !parsed.front().is_object() ||
        args::stringOr(parsed.front(), "id", "") != item) {
        throw issue(kInvalidChange);
    }
    if (paragraph) {
        checkText(parsed.front(), item);
    } else {
        checkStroke(parsed.front());
    }

    // elementKey ties the element document to this page and item, so every edit of one item
    // overwrites the same element document.
    const std::string key = elementKey(page, item);
    json fields = {
        {"deleted", firestore::booleanValue(*deleted)},
        {"version", firestore::stringValue(version)},
        {"pageId", firestore::stringValue(page)},
        {"itemId", firestore::stringValue(item)},
        {"payload", firestore::stringValue(*payload)},
        {"previous", firestore::stringValue(*previous)},
        {"author", firestore::stringValue(uid)},
        {"key", firestore::stringValue(key)},
    };
    const std::string operation = "canvases/" + doc + "/operations/" + version;
    json writes = json::array();
    // The element write has no precondition and replaces the item's state; the operation write
    // sets create, so a second commit of the same version is refused. Both stamp updatedAt with
    // the commit time, and as one commit they apply together or not at all.
    writes.push_back(firestore::updateWrite(resource("canvases/" + doc + "/elements/" + key),
                                            fields, {.stamped = {"updatedAt"}}));
    // fields is copied into the first write and moved here, its last use.
    writes.push_back(firestore::updateWrite(resource(operation), std::move(fields),
                                            {.stamped = {"updatedAt"}, .create = true}));
    return firestore::commitBody(std::move(writes));
}

json SharedNotebooks::sendEdit(const json& request, const std::string& doc, const std::string& uid,
                               bool paragraph) {
    json body = editCommit(request, doc, uid, paragraph);
    try {
        // Any failure of the commit, network errors included, goes to the read-back check below.
        call(":commit", uid, std::move(body));
        return true;
    } catch (const std::exception&) {
        const std::exception_ptr failure = std::current_exception();
        // A resend of an edit that is already stored: the operation's precondition refused the
        // second commit. Reading the operation back tells that apart from a real failure.
        try {
            // editCommit already validated these request fields; at() still throws on a missing
            // one, and the inner catch absorbs that.
            const std::string version = request.at("version").get<std::string>();
            const std::string key = elementKey(request.at("page").get<std::string>(),
                                               request.at("item").get<std::string>());
            const json stored =
                wireOperation(call("/canvases/" + doc + "/operations/" + version, uid));
            // Matching payload, key, author, deleted flag and predecessor mean the stored
            // operation is this edit, so the resend counts as success; a different edit under the
            // same version ends in the original failure.
            if (stored.at("payload") == request.at("payload") && stored.at("key") == key &&
                stored.at("author") == uid && stored.at("deleted") == request.at("deleted") &&
                stored.at("previous") == request.at("previous")) {
                return true;
            }
        } catch (const std::exception&) {
            // Not readable or not the same edit: the commit's own failure is the answer.
        }
        std::rethrow_exception(failure);
    }
}

json SharedNotebooks::changes(const json& request, const std::string& doc, const std::string& uid) {
    std::optional<firestore::FieldFilter> filter;
    // An absent or empty after asks for every element; text over 40 characters is refused before
    // it reaches the query.
    if (const std::string* after = args::string(request, "after");
        after != nullptr && !after->empty()) {
        if (after->size() > 40) {
            throw issue(kInvalidTime);
        }
        // GREATER_THAN_OR_EQUAL returns the elements stamped exactly at after again, so a caller
        // passing its last seen time receives those once more.
        filter = firestore::FieldFilter{"updatedAt", "GREATER_THAN_OR_EQUAL",
                                        firestore::timestampValue(*after)};
    }
    return changesReply(call("/canvases/" + doc + ":runQuery", uid,
                             firestore::queryBody("elements", std::move(filter))));
}

json SharedNotebooks::changesReply(json&& reply) {
    // Every entry must be an object; runQuery entries without a document, such as those carrying
    // only a read time, are skipped below.
    if (!reply.is_array() ||
        !std::all_of(reply.begin(), reply.end(), [](const json& r) { return r.is_object(); })) {
        throw issue(kUnreadableChanges);
    }
    json operations = json::array();
    for (json& result : reply) {
        auto document = result.find("document");
        if (document != result.end() && document->is_object()) {
            // One malformed document throws from wireOperation and fails the whole reply instead
            // of being skipped.
            operations.push_back(wireOperation(std::move(*document)));
        }
    }
    return operations;
}

}  // namespace quillory
