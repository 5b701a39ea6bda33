#pragma once

#include <jsc/jsc.h>

#include <nlohmann/json.hpp>

#include "app/window/GObjectPtr.h"

namespace quillory {

// Message bodies and replies cross between JavaScriptCore values and JSON without going through
// JSON text where the value allows: a 4 MiB string costs a copy instead of a stringify and a
// parse. The results are exactly what the text route gives; values the direct walk does not
// cover (Date, boxed primitives, typed arrays, objects with toJSON, BigInt, numbers beyond 2^53,
// very deep nesting) take the text route.

// The body as JSON.stringify would describe it, parsed. A value JSON cannot express (undefined,
// a function, BigInt, a cycle) gives null.
nlohmann::json jsonFromJsc(JSCValue* value);

// The value JSON.parse would make of `value`'s JSON text, in `context`.
GObjectPtr<JSCValue> jscFromJson(JSCContext* context, const nlohmann::json& value);

}  // namespace quillory
