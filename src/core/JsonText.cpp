/*
 * Writes a nlohmann::json tree as compact JSON text by walking it recursively, and separately
 * measures how deeply raw JSON text nests. write first asks sizeHint for a length estimate so the
 * output is reserved once. writeValue then emits objects, arrays and strings itself and hands
 * null, Booleans and numbers to dump(). writeString scans each string once to decide whether it
 * can be copied whole or must be escaped byte by byte, and checks UTF-8 only when a byte at or
 * above 0x80 is present. nestedDeeperThan never parses: it only counts brackets outside string
 * literals.
 */
#include "core/JsonText.h"

#include <nlohmann/json.hpp>

#include "core/Utf8.h"

namespace quillory::jsontext {

namespace {

using json = nlohmann::json;

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Step next = utf8::step(text, i);
        if (!next.valid) {
            return false;
        }
        i += next.length;
    }
    return true;
}

void writeString(std::string& out, const std::string& text) {
    // One pass sets both flags. For example, "a\nb" is not plain because 0x0A is below 0x20. "é"
    // stays plain but is not ASCII, because bytes at or above 0x80 need no escaping.
    bool plain = true;
    bool ascii = true;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        plain &= byte >= 0x20 && c != '"' && c != '\\';
        ascii &= byte < 0x80;
    }
    // Pure ASCII is always valid UTF-8, so the step-by-step check runs only when some byte is 0x80
    // or above. The dump() result is discarded; the call only raises nlohmann's own error.
    if (!ascii && !validUtf8(text)) {
        (void)json(text).dump();  // throws dump()'s own error for invalid UTF-8
    }
    out.push_back('"');
    if (plain) {
        out.append(text);
    } else {
        static constexpr char hex[] = "0123456789abcdef";
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                default:
                    if (byte < 0x20) {
                        out.append("\\u00");
                        out.push_back(hex[byte >> 4]);
                        out.push_back(hex[byte & 0x0F]);
                    } else {
                        // Bytes at or above 0x80 are copied unchanged; the string was already
                        // checked as UTF-8 above.
                        out.push_back(c);
                    }
            }
        }
    }
    out.push_back('"');
}

void writeValue(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            out.push_back('{');
            bool first = true;
            // items() yields members in the object's own stored order, the same order dump()
            // writes them in.
            for (const auto& [key, member] : value.items()) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                writeString(out, key);
                out.push_back(':');
                writeValue(out, member);
            }
            out.push_back('}');
            return;
        }
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const json& element : value) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                writeValue(out, element);
            }
            out.push_back(']');
            return;
        }
        case json::value_t::string:
            writeString(out, value.get_ref<const std::string&>());
            return;
        default:
            out.append(value.dump());  // null, Booleans, numbers: nlohmann's own forms
            return;
    }
}

// About the length of the written text (exact unless something needs escaping), so the text
// is allocated once rather than copied each time it outgrows its buffer.
std::size_t sizeHint(const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            // Two counts the braces. Each member adds its key, two quotes, a colon and a comma,
            // hence +4. For {"ab":1} that gives 2 + 2 + 4 + 8 = 16, against an actual length of 8.
            std::size_t size = 2;
            for (const auto& [key, member] : value.items()) {
                size += key.size() + 4 + sizeHint(member);
            }
            return size;
        }
        case json::value_t::array: {
            std::size_t size = 2;
            for (const json& element : value) {
                size += sizeHint(element) + 1;
            }
            return size;
        }
        case json::value_t::string:
            // Exact for a string that needs no escaping: its bytes plus two quotes.
            return value.get_ref<const std::string&>().size() + 2;
        default:
            // A guess for null, Booleans and numbers. A low guess only costs the buffer growing,
            // since the result is used for reserve alone.
            return 8;
    }
}

}  // namespace

// With limit 2, "[[[" returns true at the third '['. Brackets inside string literals, such as
// "[\"[[[\"]", never count.
bool nestedDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote \" does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::string write(const nlohmann::json& value) {
    std::string out;
    out.reserve(sizeHint(value));
    writeValue(out, value);
    return out;
}

}  // namespace quillory::jsontext
