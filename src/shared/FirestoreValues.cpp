/*
 * Builds and reads Firestore's REST JSON. The value builders wrap one value in its typed object.
 * The field readers look a field up in a fields object and return its payload only when the type
 * key matches. The write and query builders assemble commit and runQuery bodies. Every reader goes
 * through typed, so a missing field, a wrong type and a non-object fields all give the same absent
 * answer. Returned pointers point into the caller's JSON and stay valid only while it lives
 * unchanged.
 */
#include "shared/FirestoreValues.h"

#include <charconv>
#include <utility>

namespace quillory::firestore {

namespace {

using json = nlohmann::json;

// The payload of `fields[name][type]`, or nullptr.
const json* typed(const json& fields, std::string_view name, std::string_view type) {
    if (!fields.is_object()) {
        return nullptr;
    }
    const auto field = fields.find(name);
    if (field == fields.end() || !field->is_object()) {
        return nullptr;
    }
    const auto payload = field->find(type);
    // Returns the payload whatever JSON type it holds; each caller checks that type itself.
    return payload == field->end() ? nullptr : &*payload;
}

const std::string* typedString(const json& fields, std::string_view name, std::string_view type) {
    const json* payload = typed(fields, name, type);
    return payload != nullptr && payload->is_string() ? &payload->get_ref<const std::string&>()
                                                      : nullptr;
}

}  // namespace

json stringValue(std::string text) {
    return {{"stringValue", std::move(text)}};
}

json booleanValue(bool value) {
    return {{"booleanValue", value}};
}

json doubleValue(double value) {
    return {{"doubleValue", value}};
}

json integerValue(std::int64_t value) {
    // Firestore carries 64-bit integers as decimal text, because JSON numbers lose precision past
    // 2^53; 12 becomes {"integerValue": "12"}.
    return {{"integerValue", std::to_string(value)}};
}

json timestampValue(std::string rfc3339) {
    return {{"timestampValue", std::move(rfc3339)}};
}

const std::string* stringField(const json& fields, std::string_view name) {
    return typedString(fields, name, "stringValue");
}

const std::string* timestampField(const json& fields, std::string_view name) {
    return typedString(fields, name, "timestampValue");
}

const std::string* integerField(const json& fields, std::string_view name) {
    return typedString(fields, name, "integerValue");
}

std::optional<bool> booleanField(const json& fields, std::string_view name) {
    const json* payload = typed(fields, name, "booleanValue");
    return payload != nullptr && payload->is_boolean() ? std::optional(payload->get<bool>())
                                                       : std::nullopt;
}

const json* mapField(const json& fields, std::string_view name) {
    const json* payload = typed(fields, name, "mapValue");
    if (payload == nullptr || !payload->is_object()) {
        return nullptr;
    }
    // The service leaves "fields" out of an empty map: {"mapValue": {}}.
    static const json empty = json::object();
    const auto inner = payload->find("fields");
    if (inner == payload->end()) {
        return &empty;
    }
    // A fields member of another type is refused, unlike a missing one.
    return inner->is_object() ? &*inner : nullptr;
}

std::optional<double> numberField(const json& fields, std::string_view name) {
    if (const json* number = typed(fields, name, "doubleValue");
        number != nullptr && number->is_number()) {
        return number->get<double>();
    }
    // Falls back to integer text, so a number written either way reads the same.
    const std::string* text = integerField(fields, name);
    if (text == nullptr || text->empty()) {
        return std::nullopt;
    }
    // A decimal number: what from_chars reads in its general format, the whole text.
    const char* first = text->data();
    const char* last = first + text->size();
    // std::from_chars takes no leading '+', so one is skipped unless a '-' follows: "+12" reads as
    // 12, while "+-12" and a lone "+" keep their '+' and are refused.
    if (*first == '+' && last - first > 1 && first[1] != '-') {
        ++first;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // The end check refuses trailing text, so "12 " and "12x" give none; an out-of-range value
    // sets an error and gives none too.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    // Same sign rule as numberField: "+7" gives 7, while "+-7" and a lone "+" give none, since
    // from_chars accepts only a '-' sign.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Values beyond int64, such as "9223372036854775808", set result_out_of_range and are refused;
    // trailing characters fail the end check.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<TimePoint> parseTimestamp(std::string_view text) {
    // At most nine fraction digits, as the protocol's timestamps carry nanoseconds at most.
    if (const auto dot = text.find('.'); dot != std::string_view::npos) {
        // Counts the digits after the first '.': ".123456Z" has 6 and passes, while ten digits are
        // refused before the text reaches parseIso8601.
        std::size_t digits = 0;
        while (dot + 1 + digits < text.size() && text[dot + 1 + digits] >= '0' &&
               text[dot + 1 + digits] <= '9') {
            ++digits;
        }
        if (digits > 9) {
            return std::nullopt;
        }
    }
    return timefmt::parseIso8601(text);
}

std::string quotedFieldPath(std::string_view name) {
    std::string quoted = "`";
    for (const char c : name) {
        // Backticks and backslashes get a backslash in front, so a`b becomes `a\`b`; every other
        // character passes unchanged.
        if (c == '`' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '`';
    return quoted;
}

json updateWrite(std::string name, json fields, const UpdateOptions& options) {
    json write = {{"update", {{"name", std::move(name)}, {"fields", std::move(fields)}}}};
    if (options.mask) {
        write["updateMask"] = {{"fieldPaths", *options.mask}};
    }
    if (!options.stamped.empty()) {
        json transforms = json::array();
        for (const auto& field : options.stamped) {
            // Each stamped field gets a REQUEST_TIME transform, so the server writes its commit
            // time there instead of any value from fields.
            transforms.push_back({{"fieldPath", field}, {"setToServerValue", "REQUEST_TIME"}});
        }
        write["updateTransforms"] = std::move(transforms);
    }
    // updateTime wins when both are set, as one write carries only one currentDocument
    // precondition.
    if (options.updateTime) {
        write["currentDocument"] = {{"updateTime", *options.updateTime}};
    } else if (options.create) {
        write["currentDocument"] = {{"exists", false}};
    }
    return write;
}

json deleteWrite(std::string name) {
    return {{"delete", std::move(name)}};
}

json commitBody(json writes) {
    return {{"writes", std::move(writes)}};
}

json queryBody(std::string collection, std::optional<FieldFilter> filter) {
    json query = {{"from", json::array({{{"collectionId", std::move(collection)}}})}};
    if (filter) {
        query["where"] = {{"fieldFilter",
                           {{"field", {{"fieldPath", std::move(filter->field)}}},
                            {"op", std::move(filter->op)},
                            {"value", std::move(filter->value)}}}};
    }
    return {{"structuredQuery", std::move(query)}};
}

}  // namespace quillory::firestore
