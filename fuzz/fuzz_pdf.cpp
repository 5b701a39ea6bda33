// Opens arbitrary bytes as a PDF and asks what the page would ask of it: the outline, and the
// words and links of its first pages. Every answer is a value or a refusal; nothing may crash,
// hang or leak.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/Base64.h"
#include "core/HostError.h"
#include "library/PdfService.h"

namespace {

// Recognition is not what is fuzzed here: it reads nothing.
struct NoRecognizer final : quillory::TextRecognizer {
    std::vector<quillory::RecognizedLine> recognize(const quillory::Bitmap&,
                                                    const std::optional<quillory::TextBox>&) override {
        return {};
    }
};

nlohmann::json ask(quillory::PdfService& service, const std::string& op, nlohmann::json request) {
    request["key"] = "fuzz";
    try {
        return service.perform(op, request, [](std::string_view) -> std::filesystem::path {
            throw quillory::filesIssue("no library");
        });
    } catch (const quillory::HostError&) {
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillory::PdfService service([] { return std::make_unique<NoRecognizer>(); });
    const nlohmann::json pages =
        ask(service, "pdfOpen", {{"data", quillory::base64::encode(std::span(data, size))}});
    if (!pages.is_number_integer()) {
        return 0;
    }
    ask(service, "pdfOutline", nlohmann::json::object());
    for (int index = 0; index < std::min(pages.get<int>(), 2); ++index) {
        ask(service, "pdfWords", {{"index", index}});
        ask(service, "pdfLinks", {{"index", index}});
    }
    return 0;
}
