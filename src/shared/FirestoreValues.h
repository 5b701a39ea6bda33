#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"

// Cloud Firestore's REST form of documents, values, writes and queries. A typed value is an
// object with exactly one key naming its type ({"stringValue": "a"}, {"integerValue": "12"},
// {"mapValue": {"fields": {…}}}); a document is {"name", "fields"} plus the server's times.
// Readers here are lenient in one way only: a field of another type reads as absent, so each
// caller answers it with its own refusal.
namespace quillory::firestore {

// --- values ---------------------------------------------------------------------------------

nlohmann::json stringValue(std::string text);
nlohmann::json booleanValue(bool value);
nlohmann::json doubleValue(double value);
nlohmann::json integerValue(std::int64_t value);
nlohmann::json timestampValue(std::string rfc3339);

// The payload of field `name` of a "fields" object when the field holds that type; nullptr or
// none otherwise (also when `fields` is not an object).
const std::string* stringField(const nlohmann::json& fields, std::string_view name);
const std::string* timestampField(const nlohmann::json& fields, std::string_view name);
const std::string* integerField(const nlohmann::json& fields, std::string_view name);
std::optional<bool> booleanField(const nlohmann::json& fields, std::string_view name);
// The "fields" object of a map value (an empty object for an empty map, which the service
// sends without "fields").
const nlohmann::json* mapField(const nlohmann::json& fields, std::string_view name);
// A "doubleValue" number, else an "integerValue" text read as a decimal number; none when
// absent or unreadable (text with surrounding blanks is unreadable).
std::optional<double> numberField(const nlohmann::json& fields, std::string_view name);

// Firestore's integer text: an optional sign and decimal digits, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
// An RFC 3339 timestamp ("2026-12-14T04:15:39.123456Z", 0 to 9 fraction digits, "Z" or an
// offset) as an instant.
std::optional<TimePoint> parseTimestamp(std::string_view text);

// --- writes ---------------------------------------------------------------------------------

// A field path naming one field whatever characters its name holds: `name`, with backticks
// and backslashes escaped.
std::string quotedFieldPath(std::string_view name);

struct UpdateOptions {
    // The field paths the write touches; none replaces the document whole. A masked field that
    // `fields` does not hold is removed.
    std::optional<std::vector<std::string>> mask{};
    // Fields set to the commit's server time.
    std::vector<std::string> stamped{};
    // The document must not exist yet.
    bool create = false;
    // The document must still have this update time (replaces `create`).
    std::optional<std::string> updateTime{};
};

// {"update": {"name", "fields"}, "updateMask"?, "updateTransforms"?, "currentDocument"?}.
nlohmann::json updateWrite(std::string name, nlohmann::json fields,
                           const UpdateOptions& options = {});
// {"delete": name}.
nlohmann::json deleteWrite(std::string name);
// The body of a ":commit": {"writes": [...]}.
nlohmann::json commitBody(nlohmann::json writes);

// --- queries --------------------------------------------------------------------------------

struct FieldFilter {
    std::string field;
    std::string op;  // "EQUAL", "GREATER_THAN_OR_EQUAL", "ARRAY_CONTAINS", …
    nlohmann::json value;
};

// The body of a ":runQuery" over the direct children named `collection` of the parent it is
// sent to: {"structuredQuery": {"from": [{"collectionId"}], "where"?: {"fieldFilter": …}}}.
nlohmann::json queryBody(std::string collection, std::optional<FieldFilter> filter = {});

}  // namespace quillory::firestore
