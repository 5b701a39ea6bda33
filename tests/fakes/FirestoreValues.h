#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/Time.h"

// Firestore's typed values as the fake keeps them: checking what a client sends, Firestore's
// ordering of values, its storage sizes, field paths and its timestamps.
namespace quillory::fakes::firestore {

// A request Firestore refuses with 400 INVALID_ARGUMENT; what() is the message it answers.
class InvalidArgument : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// --- timestamps ------------------------------------------------------------------------------

// Instants are microseconds since 1970-01-01T00:00:00Z: Firestore keeps no finer precision, and
// the range covers every year from 1 to 9999, which TimePoint cannot.
using Micros = std::int64_t;

Micros microsOf(TimePoint time);
// RFC 3339 with 0 to 9 fraction digits and "Z" or a "±HH:MM" offset; finer precision than
// microseconds is dropped, as Firestore stores it. None when malformed or out of range.
std::optional<Micros> parseTimestamp(std::string_view text);
// In UTC with "Z" and 0, 3 or 6 fraction digits, as Firestore prints timestamps.
std::string formatTimestamp(Micros instant);

// --- values ----------------------------------------------------------------------------------

// Checks one typed value ({"stringValue": "a"}, {"arrayValue": {"values": [...]}}, …) and returns
// it in the form Firestore answers with (integers as decimal strings, timestamps in UTC, bytes in
// padded base64, empty arrays and maps as {}). `where` names the value in error messages.
nlohmann::json normalizeValue(const nlohmann::json& value, const std::string& where,
                              bool insideArray = false);
// The same for a document's "fields" object (absent or null: no fields).
nlohmann::json normalizeFields(const nlohmann::json& fields, const std::string& where = "fields");

// Firestore orders values first by type — null, booleans, numbers (integers and doubles
// together, NaN first), timestamps, strings, bytes, references, geo points, arrays, maps — then
// within the type. Values are normalized ones.
int typeOrder(const nlohmann::json& value);
// <0, 0 or >0 in that total order.
int compareValues(const nlohmann::json& a, const nlohmann::json& b);
bool sameTypeOrder(const nlohmann::json& a, const nlohmann::json& b);
bool isNaN(const nlohmann::json& value);
// An integer or double value as a double.
double numberOf(const nlohmann::json& value);
bool isNull(const nlohmann::json& value);
bool isNumber(const nlohmann::json& value);
// Equal in Firestore's sense: of one type and the same value (NaN equals nothing).
bool equalValues(const nlohmann::json& a, const nlohmann::json& b);
// The elements of an array value; none for any other value.
const nlohmann::json& arrayValues(const nlohmann::json& value);

// The storage size of a document at `path` (relative to the documents root) with `fields`, by
// Firestore's published rules: each string costs its UTF-8 bytes plus one.
std::uint64_t documentSize(std::string_view path, const nlohmann::json& fields);
// The largest document Firestore stores.
inline constexpr std::uint64_t maxDocumentSize = 1024 * 1024;
// The longest string or bytes value Firestore stores, anywhere in a document: 1 MiB - 89 bytes
// (UTF-8 bytes for a string). normalizeValue refuses longer ones.
inline constexpr std::uint64_t maxFieldValueSize = maxDocumentSize - 89;

// --- field paths -----------------------------------------------------------------------------

// "a.b" or "`abc-1`.c": dot-separated segments, each a plain name ([A-Za-z_][A-Za-z0-9_]*) or
// quoted in backticks with "\`" and "\\" escapes. Throws InvalidArgument.
std::vector<std::string> parseFieldPath(std::string_view path);
// The value at `path` inside a "fields" object, through nested maps; null when absent.
const nlohmann::json* fieldAt(const nlohmann::json& fields, const std::vector<std::string>& path);
// Sets the value at `path`, turning what lies on the way into maps.
void setField(nlohmann::json& fields, const std::vector<std::string>& path, nlohmann::json value);
void removeField(nlohmann::json& fields, const std::vector<std::string>& path);

// The text of `holder`'s "fieldPath"; throws InvalidArgument naming `where` when missing.
std::string fieldPathOf(const nlohmann::json& holder, const std::string& where);
// The fields of `fields` at `paths`, in their places.
nlohmann::json project(const nlohmann::json& fields,
                       const std::vector<std::vector<std::string>>& paths);

// --- names -----------------------------------------------------------------------------------

// object[key], null when absent.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
// "a/b/c" → {"a", "b", "c"}; an empty text has no segments.
std::vector<std::string> splitPath(std::string_view path);

}  // namespace quillory::fakes::firestore
