// Feeds arbitrary bytes to the bridge as one request line: the line protocol, the envelope check,
// the route table and its preconditions. Every input must produce exactly one output line, and
// every line the fast JSON reader takes must give the tree nlohmann's parser gives.

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/BridgeLines.h"
#include "app/LineJson.h"
#include "app/NotebookBridge.h"
#include "app/VirtualWindow.h"
#include "core/Executors.h"

namespace {

struct Harness {
    Harness() {
        quillory::MainThread::claim();
        // Alternate between no window and a virtual one so window rows run both ways.
        bridges[0] = std::make_unique<quillory::NotebookBridge>(
            std::make_shared<quillory::NoWindow>(), quillory::BridgeServices::unserved());
        bridges[1] = std::make_unique<quillory::NotebookBridge>(
            std::make_shared<quillory::VirtualWindow>(
                quillory::VirtualWindow::fromJson(nlohmann::json::object())),
            quillory::BridgeServices::unserved());
        for (int i = 0; i < 2; ++i) {
            lines[i] = std::make_unique<quillory::BridgeLines>(
                *bridges[i], [this](std::span<const std::string_view> line) {
                    ++written;
                    const std::string text = quillory::BridgeLines::joined(line);
                    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
                        std::abort();  // every output line is JSON
                    }
                },
                "file:///quillory/Web/index.html");
        }
    }
    std::unique_ptr<quillory::NotebookBridge> bridges[2];
    std::unique_ptr<quillory::BridgeLines> lines[2];
    std::size_t written = 0;
    quillory::LineJson fast{quillory::BridgeLines::kMaxDepth};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find('\n') != std::string_view::npos) {
        return -1;  // one line per input, as the program reads them
    }
    std::string padded(text);
    quillory::LineJson::pad(padded);
    if (const auto tree = harness.fast.read(padded)) {
        const auto slow = nlohmann::json::parse(text, nullptr, false);
        if (slow.is_discarded() || *tree != slow || tree->dump() != slow.dump()) {
            std::abort();  // the fast reader took a line differently
        }
    }
    auto& lines = *harness.lines[size % 2];
    const std::size_t before = harness.written;
    lines.receiveLine(text);
    while (lines.owed() > 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
    const bool blank = text.find_first_not_of(" \t\r") == std::string_view::npos;
    if (harness.written - before != (blank ? 0u : 1u)) {
        std::abort();  // exactly one reply per request line
    }
    return 0;
}
