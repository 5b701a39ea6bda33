#pragma once

#include <string>
#include <vector>

namespace quillory::testing {

// The null-terminated list of pointers that exec and posix_spawn take for argv and envp; the
// pointers stay valid while `texts` lives unchanged.
inline std::vector<char*> cStrings(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts) {
        list.push_back(text.data());
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace quillory::testing
