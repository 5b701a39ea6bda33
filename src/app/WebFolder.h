#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillory {

// The folder of the running program (its installation's bin/, or the build tree's tools/).
std::filesystem::path programFolder();

// The installed "Web" folder that holds the start page "index.html": $QUILLORY_WEB_DIR when
// set, else "../share/quillory/Web" beside the running program, else "Web" in the program's
// own folder (the build tree). nullopt when none of them holds the start page.
std::optional<std::filesystem::path> findWebFolder();

// The start page's standardised file URL, or the URL it would have in the installed folder when
// the page is missing (the headless bridge only needs its scheme).
std::string startPageUrl();

}  // namespace quillory
