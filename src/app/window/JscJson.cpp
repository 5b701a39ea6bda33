/*
 * Converts between JavaScriptCore values and nlohmann JSON, giving the results JSON.stringify and
 * JSON.parse would give. walk and build convert directly, recursing up to kMaxDepth levels, and
 * report failure whenever a value has no faithful direct form. The public functions then go
 * through JSON text instead, using jsc_value_to_json or jsc_value_new_from_json. One unconvertible
 * element sends the whole value through the text route, not just that element.
 */
#include "app/window/JscJson.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace quillory {

namespace {

using json = nlohmann::json;

constexpr int kMaxDepth = 256;
// Integers of smaller magnitude are exact in a double, so they can become JSON integers without
// change.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

struct GFreeDeleter {
    void operator()(void* data) const { g_free(data); }
};
struct StrvDeleter {
    void operator()(char** names) const { g_strfreev(names); }
};

json parsedText(JSCValue* value) {
    // A null result means serialisation threw or produced nothing; the exception is cleared so it
    // is not left pending on the context, and the value becomes JSON null.
    std::unique_ptr<char, GFreeDeleter> text(jsc_value_to_json(value, 0));
    if (!text) {
        jsc_context_clear_exception(jsc_value_get_context(value));
        return nullptr;
    }
    // Unparsable text gives a discarded value instead of throwing.
    return json::parse(text.get(), nullptr, /*allow_exceptions=*/false);
}

bool omittedByJson(JSCValue* value) {
    // JSON.stringify drops these from objects and writes them as null inside arrays, which is how
    // walk treats them.
    return jsc_value_is_undefined(value) || jsc_value_is_function(value);
}

bool plainObject(JSCValue* value) {
    // Typed arrays, buffers, values with a toJSON and boxed primitives serialise differently from
    // their own properties, so they take the text route.
    return !jsc_value_is_typed_array(value) && !jsc_value_is_array_buffer(value) &&
           !jsc_value_object_has_property(value, "toJSON") &&
           !jsc_value_object_is_instance_of(value, "Number") &&
           !jsc_value_object_is_instance_of(value, "String") &&
           !jsc_value_object_is_instance_of(value, "Boolean");
}

// nullopt: the value needs the text route.
std::optional<json> walk(JSCValue* value, int depth) {
    if (jsc_value_is_null(value)) {
        return json(nullptr);
    }
    if (jsc_value_is_boolean(value)) {
        return json(jsc_value_to_boolean(value) != FALSE);
    }
    if (jsc_value_is_number(value)) {
        const double number = jsc_value_to_double(value);
        if (!std::isfinite(number)) {
            // NaN and the infinities serialise as null.
            return json(nullptr);
        }
        // For example, 3 becomes unsigned 3 and -5 becomes signed -5, while 2.5 stays a double;
        // 1e20 is integral but too large, so it takes the text route.
        if (std::trunc(number) == number && std::fabs(number) < kExactIntegers) {
            // JSON text writes these as integers, which parse as integers again.
            if (number >= 0) {
                return json(static_cast<std::uint64_t>(number));
            }
            return json(static_cast<std::int64_t>(number));
        }
        if (std::trunc(number) == number) {
            return std::nullopt;  // printed with rounded digits: keep what the text route gives
        }
        return json(number);
    }
    if (jsc_value_is_string(value)) {
        // Read as bytes with a length, so embedded NUL characters survive.
        GBytes* bytes = jsc_value_to_string_as_bytes(value);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        json text = std::string(data != nullptr ? data : "", size);
        g_bytes_unref(bytes);
        return text;
    }
    if (depth >= kMaxDepth || !jsc_value_is_object(value) || !plainObject(value)) {
        return std::nullopt;  // symbols, BigInt, Dates, deep nesting …
    }
    if (jsc_value_is_array(value)) {
        JSCValue* lengthValue = jsc_value_object_get_property(value, "length");
        // Holes in the array read as undefined and so become null below.
        const auto length = static_cast<guint>(jsc_value_to_double(lengthValue));
        g_object_unref(lengthValue);
        json array = json::array();
        for (guint i = 0; i < length; ++i) {
            auto item =
                GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property_at_index(value, i));
            if (omittedByJson(item.get())) {
                array.push_back(nullptr);
                continue;
            }
            auto converted = walk(item.get(), depth + 1);
            if (!converted) {
                return std::nullopt;
            }
            array.push_back(std::move(*converted));
        }
        return array;
    }
    json object = json::object();
    std::unique_ptr<char*, StrvDeleter> names(jsc_value_object_enumerate_properties(value));
    // The null check covers an object that has no enumerable names.
    for (char** name = names.get(); name != nullptr && *name != nullptr; ++name) {
        auto item = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, *name));
        if (omittedByJson(item.get())) {
            continue;
        }
        auto converted = walk(item.get(), depth + 1);
        // A failing child abandons the whole walk, so the caller converts the value from the top
        // through text.
        if (!converted) {
            return std::nullopt;
        }
        object[*name] = std::move(*converted);
    }
    return object;
}

// nullptr: the value needs the text route.
JSCValue* build(JSCContext* context, const json& value, int depth) {
    switch (value.type()) {
        case json::value_t::null:
        // A discarded value, as a failed parse leaves, becomes null.
        case json::value_t::discarded:
            return jsc_value_new_null(context);
        case json::value_t::boolean:
            return jsc_value_new_boolean(context, value.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: {
            const double number = value.get<double>();
            // NaN and infinite numbers become null, matching JSON text.
            return std::isfinite(number) ? jsc_value_new_number(context, number)
                                         : jsc_value_new_null(context);
        }
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) {
                return nullptr;  // the text route replaces the bad bytes
            }
            GBytes* bytes = g_bytes_new(text.data(), text.size());
            JSCValue* string = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
            return string;
        }
        case json::value_t::array: {
            if (depth >= kMaxDepth) {
                return nullptr;
            }
            // The free function releases every element already built if a later one fails.
            GPtrArray* items = g_ptr_array_new_with_free_func(g_object_unref);
            for (const auto& item : value) {
                JSCValue* converted = build(context, item, depth + 1);
                if (converted == nullptr) {
                    g_ptr_array_unref(items);
                    return nullptr;
                }
                g_ptr_array_add(items, converted);
            }
            JSCValue* array = jsc_value_new_array_from_garray(context, items);
            g_ptr_array_unref(items);
            return array;
        }
        case json::value_t::object: {
            if (depth >= kMaxDepth) {
                return nullptr;
            }
            JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
            for (const auto& [key, item] : value.items()) {
                // A setter would not make "__proto__" an own property as JSON.parse does, and a
                // C string cannot carry a NUL.
                if (key == "__proto__" || key.find('\0') != std::string::npos) {
                    g_object_unref(object);
                    return nullptr;
                }
                JSCValue* converted = build(context, item, depth + 1);
                if (converted == nullptr) {
                    g_object_unref(object);
                    return nullptr;
                }
                jsc_value_object_set_property(object, key.c_str(), converted);
                // The reference returned by build is released once the property is set.
                g_object_unref(converted);
            }
            return object;
        }
        case json::value_t::binary:
            // Binary values have no direct JavaScript form here, so they take the text route.
            return nullptr;
    }
    return nullptr;
}

}  // namespace

json jsonFromJsc(JSCValue* value) {
    if (omittedByJson(value)) {
        return nullptr;  // JSON.stringify gives no text at all
    }
    if (auto direct = walk(value, 0)) {
        return std::move(*direct);
    }
    return parsedText(value);
}

GObjectPtr<JSCValue> jscFromJson(JSCContext* context, const json& value) {
    if (JSCValue* direct = build(context, value, 0)) {
        return GObjectPtr<JSCValue>::adopt(direct);
    }
    // Compact output with invalid UTF-8 replaced, so the text handed to the parser is valid UTF-8.
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context, text.c_str()));
}

}  // namespace quillory
