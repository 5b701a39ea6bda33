#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace quillory::jsontext {

// Whether JSON text nests arrays and objects deeper than `limit`, counted outside strings and
// without parsing. Cheap enough to run before a parser builds a tree from outside text, since
// a tree nested hundreds of thousands deep would exhaust the stack of whatever walks it.
bool nestedDeeperThan(std::string_view text, int limit);

// The same text as value.dump(): compact, keys in order, UTF-8 kept as it is, and a string that
// is not valid UTF-8 thrown as dump() throws it (nlohmann::json::type_error). Long strings that
// need no escaping (base64 pictures) are copied in one piece instead of character by character,
// which is what makes a request body of tens of megabytes cheap to write.
std::string write(const nlohmann::json& value);

}  // namespace quillory::jsontext
