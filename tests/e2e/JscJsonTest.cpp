/*
 * Checks that jsonFromJsc and jscFromJson agree with JavaScriptCore's own JSON text route, all
 * inside one JSCContext owned by the fixture. The first test evaluates awkward JavaScript values:
 * edge numbers, undefined members, cycles, deep nesting, BigInt, boxed objects and functions. It
 * converts each one both directly and through stringify-then-parse, and compares the results and
 * their dumps. The second test builds JavaScript values from nlohmann replies and compares their
 * JSON.stringify text with values parsed by jsc_value_new_from_json from the same reply's dump. It
 * then checks that a "__proto__" key stays an own property.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/window/JscJson.h"

namespace quillory {
namespace {

using json = nlohmann::json;

// The fixture owns one context; adopt takes over the new reference that jsc_context_new returns,
// so the GObjectPtr releases it when the test ends.
class JscJsonTest : public ::testing::Test {
  protected:
    JscJsonTest() : context_(GObjectPtr<JSCContext>::adopt(jsc_context_new())) {}

    GObjectPtr<JSCValue> evaluate(const std::string& script) {
        return GObjectPtr<JSCValue>::adopt(
            jsc_context_evaluate(context_.get(), script.c_str(), -1));
    }
    // What the text route makes of the value: JSON.stringify, then parse.
    json viaText(JSCValue* value) {
        // A value that stringify cannot turn into text, such as a cycle or a BigInt, leaves an
        // exception on the context. Clearing it keeps that exception from leaking into the next
        // evaluation. With no text at all, the route's answer is a JSON null.
        char* text = jsc_value_to_json(value, 0);
        jsc_context_clear_exception(context_.get());
        // Parsing with exceptions turned off yields a discarded value instead of throwing on
        // malformed text, so the direct conversion must match that as well.
        json parsed = text ? json::parse(text, nullptr, false) : json();
        g_free(text);
        return parsed;
    }

    GObjectPtr<JSCContext> context_;
};

TEST_F(JscJsonTest, BodiesMatchTheTextRoute) {
    const char* expressions[] = {
        "({op: 'load', scope: 'guest'})",
        "({op: 'x', n: [1, -2, 3.5, -0, 1e21, 2 ** 60, -(2 ** 53), 2 ** 53 - 1, 1e-7, NaN, "
        "Infinity]})",
        "({op: 'x', nested: {a: [true, false, null, {b: 'c'}]}, empty: {}, list: []})",
        "({op: 'x', skip: undefined, f() {}, holes: [1, , undefined, () => 1]})",
        "({op: 'Tiếng Việt ✓ 😀', nul: 'a\\u0000b', quote: '\"\\\\'})",
        "({op: 'x', when: new Date(0), boxed: new Number(4), text: new String('s')})",
        "({op: 'x', bytes: new Uint8Array([1, 2]), map: new Map([[1, 2]])})",
        "({op: 'x', custom: {toJSON() { return 'custom'; }}})",
        "({op: 'x', '__proto__': 1, '0': 'zero', 10: 'ten'})",
        "(() => { const a = {op: 'x'}; a.self = a; return a; })()",
        "(() => { let v = {op: 'deep'}; for (let i = 0; i < 2000; ++i) v = [v]; return v; })()",
        "[1, 'two', {three: 3}]",
        "'just a string'",
        "42",
        "null",
        "true",
        "undefined",
        "10n",
        "({op: 'x', big: 10n})",
        "(() => 1)",
    };
    for (const char* expression : expressions) {
        const auto value = evaluate(expression);
        // Every expression must evaluate to some value; a null here means the script itself
        // failed, not the conversion.
        ASSERT_TRUE(value) << expression;
        const json direct = jsonFromJsc(value.get());
        EXPECT_EQ(direct, viaText(value.get())) << expression;
        // Same number kinds too, so readers asking for an integer get one either way.
        EXPECT_EQ(direct.dump(), viaText(value.get()).dump()) << expression;
    }
}

TEST_F(JscJsonTest, RepliesMatchJsonParse) {
    // The two large integers lie beyond 2^53, so both sides must round them to the same double
    // before printing the same text.
    const json replies[] = {
        json::parse(R"({"a": [1, -2, 3.25, null, true, "x"], "b": {"c": {}}, "d": []})"),
        json::parse(R"({"__proto__": {"polluted": true}, "k": 1})"),
        json("Tiếng Việt ✓ 😀"),
        json(std::string("a\0b", 3)),
        json(std::string("bad \xff byte")),
        json(18446744073709551615ULL),
        json(-9223372036854775807LL),
        json(nullptr),
        json(false),
        json::array(),
    };
    // Two JSCValues cannot be compared for equality directly, so both are printed through the
    // page's own JSON.stringify and compared as strings.
    auto* roundTrip = "(v) => JSON.stringify(v)";
    const auto stringify = evaluate(roundTrip);
    for (const auto& reply : replies) {
        // The replace handler turns the invalid 0xff byte into U+FFFD instead of throwing, so a
        // text exists to build the expected value from.
        const std::string text = reply.dump(-1, ' ', false, json::error_handler_t::replace);
        const auto expected =
            GObjectPtr<JSCValue>::adopt(jsc_value_new_from_json(context_.get(), text.c_str()));
        const auto built = jscFromJson(context_.get(), reply);
        auto describe = [&](JSCValue* value) {
            // jsc_value_function_call returns a new reference, which is released once its string
            // has been copied out.
            JSCValue* out =
                jsc_value_function_call(stringify.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE);
            char* printed = jsc_value_to_string(out);
            std::string result = printed;
            g_free(printed);
            g_object_unref(out);
            return result;
        };
        EXPECT_EQ(describe(built.get()), describe(expected.get())) << text;
    }
    // "__proto__" stays an own property, as JSON.parse makes it.
    const auto polluted = jscFromJson(context_.get(), replies[1]);
    // This is true only when "__proto__" is an own key and no prototype was swapped in, because a
    // swapped prototype would make "polluted" visible through inheritance.
    const auto check =
        evaluate("(v) => Object.keys(v).includes('__proto__') && v.polluted === undefined");
    JSCValue* own =
        jsc_value_function_call(check.get(), JSC_TYPE_VALUE, polluted.get(), G_TYPE_NONE);
    EXPECT_TRUE(jsc_value_to_boolean(own));
    g_object_unref(own);
}

}  // namespace
}  // namespace quillory
