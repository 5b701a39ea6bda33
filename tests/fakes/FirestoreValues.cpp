/*
 * Validates and canonicalizes Firestore REST values in protobuf's JSON mapping, converts RFC 3339
 * timestamps to microseconds and back, sizes documents, orders values as Firestore does, and reads
 * and edits nested fields by path. normalizeValue is the entry point for incoming data: it rejects
 * malformed values and rewrites the rest into one form, with integers as decimal strings, doubles
 * as numbers or "NaN"/"Infinity" strings, timestamps in UTC with "Z", bytes as padded standard
 * base64 and empty arrays and maps without their inner key. compareValues, valueSize, typeOrder
 * and numberOf rely on that form: they take the value's single key from begin() and dereference
 * parse results unchecked, so they must only see normalized values. Field paths are split by
 * parseFieldPath and walked through nested mapValue.fields by fieldAt, setField, removeField and
 * project.
 */
#include "fakes/FirestoreValues.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillory::fakes::firestore {

namespace {

using json = nlohmann::json;

constexpr Micros microsPerSecond = 1'000'000;
// 86,400 seconds times one million gives 86,400,000,000 microseconds per day.
constexpr Micros microsPerDay = 86'400 * microsPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // The year is counted from March, so January and February belong to the year before and the
    // leap day falls at its end. Example 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear
    // 306, dayOfEra 135080, and 4 × 146097 + 135080 − 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round toward minus infinity for negative years.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civilFromDays(std::int64_t days) {
    // Shifts the day count so that 0 is 0000-03-01, the start of a 400-year era.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Removes the extra leap days within the era before dividing by 365, so the last day of a leap
    // year does not roll over to the next year.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    // Month index 0 is March, so 10 and 11 map back to January and February.
    const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// `count` decimal digits at `at`, or none.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Reading past the end gives none instead of indexing out of range, so parseTimestamp can
    // probe fixed offsets on short input.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

// Timestamps Firestore accepts lie from 0001-01-01T00:00:00Z up to one microsecond before
// 10000-01-01.
const Micros minInstant = daysFromCivil(1, 1, 1) * microsPerDay;
const Micros maxInstant = daysFromCivil(10000, 1, 1) * microsPerDay - 1;

// --- base64 ----------------------------------------------------------------------------------

int base64Digit(char c) {
    // Both alphabets are accepted at once: '+' and '-' are 62, '/' and '_' are 63, so even mixed
    // input decodes.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

// Standard or URL-safe base64, padded or not, as protobuf's JSON mapping accepts it.
std::optional<std::string> decodeBase64(std::string_view text) {
    // Padding is dropped whatever its amount; only the count of remaining characters is checked.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // A single leftover character carries 6 bits, too few for a byte. Two characters carry 12
    // bits, e.g. "QQ" gives 16·64+16 = 1040 and 1040 >> 4 = 65, one byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int digit = base64Digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        // Only the low 14 bits of `buffer` are ever read, so older bits shifting out of the 32-bit
        // word do no harm; leftover bits at the end are dropped.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Whole three-byte groups first; the one- or two-byte tail gets "==" or "=" below, so the
    // output is always padded standard base64, whatever form was decoded.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                                static_cast<std::uint8_t>(bytes[i + 2]);
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63],
                alphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                                static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

// --- numbers ---------------------------------------------------------------------------------

std::optional<std::int64_t> parseInteger(const json& value) {
    if (value.is_number_integer()) {
        // Unsigned JSON integers above the int64 maximum are refused rather than wrapped.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 9.2233720368547758e18 is 2^63, the first magnitude outside int64; fractional numbers
        // such as 1.5 are refused too.
        if (std::trunc(number) != number || std::abs(number) >= 9.2233720368547758e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    std::int64_t parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    // from_chars accepts no leading '+' or whitespace, and `stop != end` rejects trailing text
    // such as "12a".
    if (text.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<double> parseDouble(const json& value) {
    // JSON integers are accepted as doubles as well.
    if (value.is_number()) {
        return value.get<double>();
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text == "NaN") {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (text == "Infinity") {
        return std::numeric_limits<double>::infinity();
    }
    if (text == "-Infinity") {
        return -std::numeric_limits<double>::infinity();
    }
    double parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    // from_chars also reads spellings like "inf" or "nan"; the finiteness check refuses those, so
    // only the three exact strings above give special values.
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(parsed)) {
        return std::nullopt;
    }
    return parsed;
}

// How JSON carries a double that JSON numbers cannot.
json doubleJson(double number) {
    if (std::isnan(number)) {
        return "NaN";
    }
    if (std::isinf(number)) {
        return number > 0 ? "Infinity" : "-Infinity";
    }
    return number;
}

// A referenceValue: a document's full name in some database.
bool plausibleReference(const std::string& name) {
    // A full name is projects/{p}/databases/{d}/documents followed by collection and document
    // pairs. Example: projects/p/databases/d/documents/c/x has 7 segments with 2 after
    // "documents", so it passes.
    const auto segments = splitPath(name);
    if (segments.size() < 7 || segments[0] != "projects" || segments[2] != "databases" ||
        segments[4] != "documents" || (segments.size() - 5) % 2 != 0) {
        return false;
    }
    return std::none_of(segments.begin(), segments.end(),
                        [](const std::string& segment) { return segment.empty(); }) &&
           name.find("//") == std::string::npos && !name.ends_with('/');
}

[[noreturn]] void invalid(const std::string& where, const std::string& kind, const json& value) {
    throw InvalidArgument("Invalid value at '" + where + "' (" + kind + "), " + value.dump());
}

[[noreturn]] void tooLong(const std::string& where) {
    throw InvalidArgument("The value at '" + where + "' is longer than " +
                          std::to_string(maxFieldValueSize) + " bytes.");
}

// A string counts as its length plus one byte.
std::uint64_t stringSize(std::string_view text) {
    return text.size() + 1;
}

// A name is 16 bytes plus each segment's string size; "c/x" gives 16 + 2 + 2 = 20.
std::uint64_t nameSize(std::string_view path) {
    std::uint64_t size = 16;
    for (const auto& segment : splitPath(path)) {
        size += stringSize(segment);
    }
    return size;
}

std::uint64_t fieldsSize(const json& fields);

std::uint64_t valueSize(const json& value) {
    // A normalized value has exactly one key, its kind.
    const std::string& kind = value.begin().key();
    const json& content = value.begin().value();
    if (kind == "nullValue" || kind == "booleanValue") {
        return 1;
    }
    if (kind == "integerValue" || kind == "doubleValue" || kind == "timestampValue") {
        return 8;
    }
    if (kind == "stringValue") {
        return stringSize(content.get_ref<const std::string&>());
    }
    if (kind == "bytesValue") {
        // Bytes count by their decoded length, not the base64 text.
        return decodeBase64(content.get_ref<const std::string&>()).value_or("").size();
    }
    if (kind == "referenceValue") {
        const auto& name = content.get_ref<const std::string&>();
        // Only the part after "/documents/" (11 characters) is sized; plausibleReference
        // guarantees that part exists.
        const std::size_t documents = name.find("/documents/");
        return nameSize(std::string_view(name).substr(documents + 11));
    }
    if (kind == "geoPointValue") {
        return 16;
    }
    if (kind == "arrayValue") {
        std::uint64_t size = 0;
        for (const json& element : content.value("values", json::array())) {
            size += valueSize(element);
        }
        return size;
    }
    // Only mapValue is left here; its fields are sized like a document's.
    return fieldsSize(content.value("fields", json::object()));
}

std::uint64_t fieldsSize(const json& fields) {
    std::uint64_t size = 0;
    for (const auto& [name, value] : fields.items()) {
        size += stringSize(name) + valueSize(value);
    }
    return size;
}

template <typename T>
int threeWay(const T& a, const T& b) {
    // Needs only operator<, so it serves strings, vectors and long doubles alike.
    return a < b ? -1 : b < a ? 1 : 0;
}

// Numbers as Firestore compares them: NaN below everything, integers and doubles by value.
int compareNumbers(const json& a, const json& b) {
    // Two integers compare exactly as int64; a mix with a double goes through long double so large
    // integers keep more precision.
    const bool aInteger = a.contains("integerValue");
    const bool bInteger = b.contains("integerValue");
    if (aInteger && bInteger) {
        return threeWay(*parseInteger(a["integerValue"]), *parseInteger(b["integerValue"]));
    }
    const auto asLong = [](const json& value, bool integer) -> long double {
        return integer ? static_cast<long double>(*parseInteger(value["integerValue"]))
                       : static_cast<long double>(*parseDouble(value["doubleValue"]));
    };
    const long double x = asLong(a, aInteger);
    const long double y = asLong(b, bInteger);
    if (std::isnan(x) || std::isnan(y)) {
        // NaN sorts first: threeWay(false, true) is −1, and two NaNs compare equal.
        return threeWay(!std::isnan(x), !std::isnan(y));
    }
    return threeWay(x, y);
}

}  // namespace

// --- timestamps ------------------------------------------------------------------------------

Micros microsOf(TimePoint time) {
    // floor, not truncation, so instants before the epoch round down to the earlier microsecond.
    return std::chrono::floor<std::chrono::microseconds>(time).time_since_epoch().count();
}

std::optional<Micros> parseTimestamp(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // Fixed layout YYYY-MM-DDTHH:MM:SS; once the seconds digits are read the text has at least 19
    // characters, so the separator indexes stay in range.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
        text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    // The day is checked against the real month length, so February 29 passes only in leap years.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    std::size_t at = 19;
    Micros fraction = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        // Digits past the sixth add nothing because `scale` has reached 0, so nanosecond input is
        // truncated to microseconds: ".1234567" gives 123456. One to nine digits are accepted.
        Micros scale = 100'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
            ++count;
        }
        if (count == 0 || count > 9) {
            return std::nullopt;
        }
    }
    Micros offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        // An offset is "+HH:MM" or "-HH:MM", six characters with the sign.
        const auto offsetHours = digits(text, at + 1, 2);
        const auto offsetMinutes = digits(text, at + 4, 2);
        if (!offsetHours || !offsetMinutes || text[at + 3] != ':' || *offsetHours > 23 ||
            *offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is subtracted below to reach UTC: "10:00:00+02:00" becomes 08:00:00Z.
        offset = (static_cast<Micros>(*offsetHours) * 3600 + *offsetMinutes * 60) *
                 microsPerSecond * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const Micros instant =
        daysFromCivil(*year, *month, *day) * microsPerDay +
        (static_cast<Micros>(*hour) * 3600 + *minute * 60 + *second) * microsPerSecond + fraction -
        offset;
    // The range is checked after applying the offset, so an instant only out of range in UTC is
    // refused.
    if (instant < minInstant || instant > maxInstant) {
        return std::nullopt;
    }
    return instant;
}

std::string formatTimestamp(Micros instant) {
    // Rounds the day toward minus infinity: −1 gives day −1 and ofDay 86,399,999,999, i.e.
    // 1969-12-31T23:59:59.999999Z.
    const Micros days = (instant >= 0 ? instant : instant - microsPerDay + 1) / microsPerDay;
    const Micros ofDay = instant - days * microsPerDay;
    const Civil date = civilFromDays(days);
    const Micros seconds = ofDay / microsPerSecond;
    const Micros fraction = ofDay % microsPerSecond;
    char text[40];
    int length = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                               static_cast<long long>(date.year), date.month, date.day,
                               static_cast<long long>(seconds / 3600),
                               static_cast<long long>(seconds / 60 % 60),
                               static_cast<long long>(seconds % 60));
    // Six fraction digits unless the fraction is whole milliseconds, then three, and none when it
    // is zero: 500000 gives ".500", 123456 gives ".123456".
    if (fraction % 1000 != 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                ".%06lld", static_cast<long long>(fraction));
    } else if (fraction != 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                ".%03lld", static_cast<long long>(fraction / 1000));
    }
    return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

// --- values ----------------------------------------------------------------------------------

json normalizeValue(const json& value, const std::string& where, bool insideArray) {
    // A value must be an object whose one key is a known kind; each error message names the
    // offending location through `where`.
    if (!value.is_object()) {
        throw InvalidArgument("Invalid value at '" + where + "' (type.googleapis.com/" +
                              "google.firestore.v1.Value), " + value.dump());
    }
    static constexpr std::string_view kinds[] = {"nullValue",   "booleanValue",   "integerValue",
                                                 "doubleValue", "timestampValue", "stringValue",
                                                 "bytesValue",  "referenceValue", "geoPointValue",
                                                 "arrayValue",  "mapValue"};
    std::string kind;
    for (const auto& [name, content] : value.items()) {
        if (std::find(std::begin(kinds), std::end(kinds), name) == std::end(kinds)) {
            throw InvalidArgument("Invalid JSON payload received. Unknown name \"" + name +
                                  "\" at '" + where + "': Cannot find field.");
        }
        // A second known key is refused as a second oneof member.
        if (!kind.empty()) {
            throw InvalidArgument("Invalid value at '" + where +
                                  "' (oneof), oneof field 'value_type' is already set. Cannot "
                                  "set '" +
                                  name + "'");
        }
        kind = name;
    }
    if (kind.empty()) {
        throw InvalidArgument("Value at '" + where + "' has no value type set.");
    }
    const json& content = value[kind];
    if (kind == "nullValue") {
        if (!content.is_null() && content != "NULL_VALUE") {
            invalid(where + ".null_value", "TYPE_ENUM", content);
        }
        // JSON null and the enum name "NULL_VALUE" both normalize to null.
        return {{"nullValue", nullptr}};
    }
    if (kind == "booleanValue") {
        if (!content.is_boolean()) {
            invalid(where + ".boolean_value", "TYPE_BOOL", content);
        }
        return {{kind, content}};
    }
    if (kind == "integerValue") {
        const auto number = parseInteger(content);
        if (!number) {
            invalid(where + ".integer_value", "TYPE_INT64", content);
        }
        // Integers are stored as canonical decimal strings, so 5 and "05" both become "5".
        return {{kind, std::to_string(*number)}};
    }
    if (kind == "doubleValue") {
        const auto number = parseDouble(content);
        if (!number) {
            invalid(where + ".double_value", "TYPE_DOUBLE", content);
        }
        return {{kind, doubleJson(*number)}};
    }
    if (kind == "timestampValue") {
        const auto instant = content.is_string()
                                 ? parseTimestamp(content.get_ref<const std::string&>())
                                 : std::nullopt;
        if (!instant) {
            invalid(where + ".timestamp_value", "type.googleapis.com/google.protobuf.Timestamp",
                    content);
        }
        // Timestamps are rewritten in UTC with "Z", which lets later code compare and reparse them
        // without offsets.
        return {{kind, formatTimestamp(*instant)}};
    }
    if (kind == "stringValue") {
        if (!content.is_string()) {
            invalid(where + ".string_value", "TYPE_STRING", content);
        }
        // The limit applies to the string's byte length.
        if (content.get_ref<const std::string&>().size() > maxFieldValueSize) {
            tooLong(where);
        }
        return {{kind, content}};
    }
    if (kind == "bytesValue") {
        const auto bytes = content.is_string() ? decodeBase64(content.get_ref<const std::string&>())
                                               : std::nullopt;
        if (!bytes) {
            invalid(where + ".bytes_value", "TYPE_BYTES", content);
        }
        if (bytes->size() > maxFieldValueSize) {
            tooLong(where);
        }
        // Re-encoding turns URL-safe or unpadded input into padded standard base64.
        return {{kind, encodeBase64(*bytes)}};
    }
    if (kind == "referenceValue") {
        if (!content.is_string() || !plausibleReference(content.get<std::string>())) {
            throw InvalidArgument("Invalid resource field value in the request at '" + where +
                                  ".reference_value'.");
        }
        return {{kind, content}};
    }
    if (kind == "geoPointValue") {
        if (!content.is_object()) {
            invalid(where + ".geo_point_value", "type.googleapis.com/google.type.LatLng", content);
        }
        // A missing coordinate defaults to 0; the negated comparisons below also refuse NaN, which
        // fails every comparison.
        const auto latitude = parseDouble(content.value("latitude", json(0.0)));
        const auto longitude = parseDouble(content.value("longitude", json(0.0)));
        if (!latitude || !longitude || !(std::abs(*latitude) <= 90) ||
            !(std::abs(*longitude) <= 180) || content.size() > 2) {
            throw InvalidArgument("Invalid geo point at '" + where + "': " + content.dump());
        }
        return {{kind, {{"latitude", *latitude}, {"longitude", *longitude}}}};
    }
    if (kind == "arrayValue") {
        if (insideArray) {
            throw InvalidArgument("Cannot have nested arrays: the array value at '" + where +
                                  "' is inside another array.");
        }
        // A non-object content leaves `values` as null, which the is_array check refuses.
        const json values = content.is_object() ? content.value("values", json::array()) : json();
        if (!values.is_array() || (content.is_object() && content.size() > 1)) {
            invalid(where + ".array_value", "type.googleapis.com/google.firestore.v1.ArrayValue",
                    content);
        }
        json normalized = json::array();
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Elements are normalized with `insideArray` set, so an array directly inside an array
            // is refused.
            normalized.push_back(normalizeValue(
                values[i], where + ".array_value.values[" + std::to_string(i) + "]", true));
        }
        // An empty array normalizes to {} without "values", so an explicit empty list and an
        // absent one look the same.
        return {{kind, normalized.empty() ? json::object() : json{{"values", normalized}}}};
    }
    // mapValue
    if (!content.is_object() || content.size() > 1 ||
        (content.size() == 1 && !content.contains("fields"))) {
        invalid(where + ".map_value", "type.googleapis.com/google.firestore.v1.MapValue", content);
    }
    const json fields = normalizeFields(content.value("fields", json()), where + ".map_value");
    // Empty maps likewise drop "fields".
    return {{kind, fields.empty() ? json::object() : json{{"fields", fields}}}};
}

json normalizeFields(const json& fields, const std::string& where) {
    // A missing field map means no fields.
    if (fields.is_null()) {
        return json::object();
    }
    if (!fields.is_object()) {
        throw InvalidArgument("Invalid value at '" + where + "' (type.googleapis.com/" +
                              "google.protobuf.Map), " + fields.dump());
    }
    json normalized = json::object();
    for (const auto& [name, value] : fields.items()) {
        if (name.empty()) {
            throw InvalidArgument("Field names must not be empty (at '" + where + "').");
        }
        // Each value's location is recorded as fields["name"] for error messages.
        normalized[name] = normalizeValue(value, where + ".fields[\"" + name + "\"]");
    }
    return normalized;
}

// Firestore's order across types; integers and doubles share a rank so 1 and 1.0 are ordered by
// value.
int typeOrder(const json& value) {
    const std::string& kind = value.begin().key();
    if (kind == "nullValue")
        return 0;
    if (kind == "booleanValue")
        return 1;
    if (kind == "integerValue" || kind == "doubleValue")
        return 2;
    if (kind == "timestampValue")
        return 3;
    if (kind == "stringValue")
        return 4;
    if (kind == "bytesValue")
        return 5;
    if (kind == "referenceValue")
        return 6;
    if (kind == "geoPointValue")
        return 7;
    if (kind == "arrayValue")
        return 8;
    return 9;
}

bool sameTypeOrder(const json& a, const json& b) {
    return typeOrder(a) == typeOrder(b);
}

// Relies on normalization storing NaN as the string "NaN".
bool isNaN(const json& value) {
    return value.contains("doubleValue") && value["doubleValue"] == "NaN";
}

double numberOf(const json& value) {
    if (const auto integer = value.find("integerValue"); integer != value.end()) {
        // Integers beyond 2^53 lose precision in this conversion.
        return static_cast<double>(*parseInteger(*integer));
    }
    return *parseDouble(value.at("doubleValue"));
}

bool isNull(const json& value) {
    return value.contains("nullValue");
}

bool isNumber(const json& value) {
    return value.contains("integerValue") || value.contains("doubleValue");
}

bool equalValues(const json& a, const json& b) {
    // NaN equals nothing, not even NaN, although compareValues ranks two NaNs as equal; values of
    // different ranks are never equal.
    return sameTypeOrder(a, b) && !isNaN(a) && !isNaN(b) && compareValues(a, b) == 0;
}

const json& arrayValues(const json& value) {
    // Absent arrays and arrays without "values" share one static empty array, so callers always
    // get an array to iterate.
    static const json empty = json::array();
    const json* array = member(value, "arrayValue");
    const json* values = array == nullptr ? nullptr : member(*array, "values");
    return values == nullptr ? empty : *values;
}

int compareValues(const json& a, const json& b) {
    const int order = typeOrder(a);
    if (order != typeOrder(b)) {
        return threeWay(order, typeOrder(b));
    }
    const json& x = a.begin().value();
    const json& y = b.begin().value();
    switch (order) {
        case 0:
            return 0;
        case 1:
            return threeWay(x.get<bool>(), y.get<bool>());
        case 2:
            return compareNumbers(a, b);
        case 3:
            // Timestamps are reparsed to microseconds, so differently written fractions of the
            // same instant compare equal.
            return threeWay(*parseTimestamp(x.get_ref<const std::string&>()),
                            *parseTimestamp(y.get_ref<const std::string&>()));
        case 4:
            return threeWay(x.get_ref<const std::string&>(), y.get_ref<const std::string&>());
        // Bytes compare by their decoded content.
        case 5:
            return threeWay(decodeBase64(x.get_ref<const std::string&>()).value_or(""),
                            decodeBase64(y.get_ref<const std::string&>()).value_or(""));
        case 6:
            // References compare segment by segment, which differs from comparing whole strings:
            // "c" before "c-d" puts "c/x" first, though '/' sorts after '-'.
            return threeWay(splitPath(x.get_ref<const std::string&>()),
                            splitPath(y.get_ref<const std::string&>()));
        case 7: {
            // Geo points order by latitude, then longitude.
            const int latitude = threeWay(x["latitude"].get<double>(), y["latitude"].get<double>());
            return latitude != 0
                       ? latitude
                       : threeWay(x["longitude"].get<double>(), y["longitude"].get<double>());
        }
        case 8: {
            const json xs = x.value("values", json::array());
            const json ys = y.value("values", json::array());
            // Arrays compare element by element; when one is a prefix of the other, the shorter
            // sorts first.
            for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
                if (const int element = compareValues(xs[i], ys[i]); element != 0) {
                    return element;
                }
            }
            return threeWay(xs.size(), ys.size());
        }
        default: {
            // Maps: key by key in key order (the JSON object keeps its keys sorted), then by size.
            const json xs = x.value("fields", json::object());
            const json ys = y.value("fields", json::object());
            auto i = xs.begin();
            auto j = ys.begin();
            for (; i != xs.end() && j != ys.end(); ++i, ++j) {
                if (const int key = threeWay(i.key(), j.key()); key != 0) {
                    return key;
                }
                if (const int element = compareValues(i.value(), j.value()); element != 0) {
                    return element;
                }
            }
            return threeWay(xs.size(), ys.size());
        }
    }
}

std::uint64_t documentSize(std::string_view path, const json& fields) {
    // A document counts its name, its fields and 32 bytes more.
    return nameSize(path) + fieldsSize(fields) + 32;
}

// --- field paths -----------------------------------------------------------------------------

std::vector<std::string> parseFieldPath(std::string_view path) {
    const auto refuse = [&] {
        throw InvalidArgument("Invalid field path: " + std::string(path));
    };
    std::vector<std::string> segments;
    std::size_t at = 0;
    while (true) {
        std::string segment;
        if (at < path.size() && path[at] == '`') {
            ++at;
            bool closed = false;
            while (at < path.size()) {
                const char c = path[at++];
                if (c == '`') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (at == path.size() || (path[at] != '`' && path[at] != '\\')) {
                        refuse();
                    }
                    segment.push_back(path[at++]);
                } else {
                    segment.push_back(c);
                }
            }
            // An unclosed quote and an empty quoted segment are refused.
            if (!closed || segment.empty()) {
                refuse();
            }
        } else {
            while (at < path.size() && path[at] != '.') {
                const char c = path[at++];
                const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
                const bool digit = c >= '0' && c <= '9';
                if (!letter && !(digit && !segment.empty())) {
                    refuse();
                }
                segment.push_back(c);
            }
            if (segment.empty()) {
                refuse();
            }
        }
        segments.push_back(std::move(segment));
        if (at == path.size()) {
            return segments;
        }
        // Only a '.' may follow a segment, e.g. after a closing backquote.
        if (path[at] != '.') {
            refuse();
        }
        ++at;
    }
}

std::string fieldPathOf(const json& holder, const std::string& where) {
    // Reads the string under "fieldPath" of an object such as {"fieldPath": "a.b"}; anything else
    // is refused.
    const json* path = holder.is_object() ? member(holder, "fieldPath") : nullptr;
    if (path == nullptr || !path->is_string()) {
        throw InvalidArgument("Missing field path at '" + where + "'.");
    }
    return path->get<std::string>();
}

json project(const json& fields, const std::vector<std::vector<std::string>>& paths) {
    json selected = json::object();
    for (const auto& path : paths) {
        // Paths missing from `fields` are skipped, so the result holds only what exists.
        if (const json* value = fieldAt(fields, path)) {
            setField(selected, path, *value);
        }
    }
    return selected;
}

// Each step but the last must be a map with "fields"; any other value, or an absent name, gives
// null. An empty path also gives null.
const json* fieldAt(const json& fields, const std::vector<std::string>& path) {
    const json* level = &fields;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto found = level->find(path[i]);
        if (found == level->end()) {
            return nullptr;
        }
        if (i + 1 == path.size()) {
            return &*found;
        }
        const auto map = found->find("mapValue");
        if (map == found->end() || !map->contains("fields")) {
            return nullptr;
        }
        level = &(*map)["fields"];
    }
    return nullptr;
}

void setField(json& fields, const std::vector<std::string>& path, json value) {
    json* level = &fields;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        json& next = (*level)[path[i]];
        // Intermediate values that are not maps are replaced by empty maps, discarding what they
        // held.
        if (!next.is_object() || !next.contains("mapValue")) {
            next = {{"mapValue", json::object()}};
        }
        json& map = next["mapValue"];
        if (!map.contains("fields")) {
            map["fields"] = json::object();
        }
        level = &map["fields"];
    }
    (*level)[path.back()] = std::move(value);
}

void removeField(json& fields, const std::vector<std::string>& path) {
    json* level = &fields;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const auto found = level->find(path[i]);
        if (found == level->end() || !found->contains("mapValue") ||
            !(*found)["mapValue"].contains("fields")) {
            // A missing or non-map intermediate means the field cannot exist, so nothing is
            // removed.
            return;
        }
        level = &(*found)["mapValue"]["fields"];
    }
    level->erase(path.back());
}

const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> segments;
    // An empty path has no segments; otherwise every slash splits, so "a//b" gives {"a", "", "b"}
    // and a trailing slash adds an empty last segment.
    if (path.empty()) {
        return segments;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        segments.emplace_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

}  // namespace quillory::fakes::firestore
