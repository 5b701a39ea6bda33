#pragma once

#include <string_view>

namespace quillory::jsontext {

// Whether JSON text nests arrays and objects deeper than `limit`, counted outside strings and
// without parsing. Cheap enough to run before a parser builds a tree from outside text, since
// a tree nested hundreds of thousands deep would exhaust the stack of whatever walks it.
bool nestedDeeperThan(std::string_view text, int limit);

}  // namespace quillory::jsontext
