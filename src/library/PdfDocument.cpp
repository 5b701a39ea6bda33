#include "library/PdfDocument.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace quillory {

namespace {

// Adapters: each catches MuPDF's long jump in a frame that owns nothing with a destructor and
// turns it into a return value.

void silence(void* /*user*/, const char* /*message*/) {}

fz_document* openPdf(fz_context* ctx, const char* path) {
    pdf_document* volatile opened = nullptr;
    fz_try(ctx) {
        opened = pdf_open_document(ctx, path);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return opened != nullptr ? &opened->super : nullptr;
}

int needsPassword(fz_context* ctx, fz_document* doc) {
    volatile int needs = 1;
    fz_try(ctx) {
        needs = fz_needs_password(ctx, doc);
    }
    fz_catch(ctx) {
        needs = 1;
    }
    return needs;
}

int authenticate(fz_context* ctx, fz_document* doc, const char* password) {
    volatile int result = 0;
    fz_try(ctx) {
        result = fz_authenticate_password(ctx, doc, password);
    }
    fz_catch(ctx) {
        result = 0;
    }
    return result;
}

// -1 when the page tree cannot be read.
int countPages(fz_context* ctx, fz_document* doc) {
    volatile int count = -1;
    fz_try(ctx) {
        count = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        count = -1;
    }
    return count;
}

}  // namespace

struct PdfDocument::Handles {
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;

    Handles() = default;
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    ~Handles() {
        if (doc != nullptr) {
            fz_drop_document(ctx, doc);
        }
        if (ctx != nullptr) {
            fz_drop_context(ctx);
        }
    }
};

PdfDocument::PdfDocument(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

std::optional<PdfDocument> PdfDocument::open(const std::filesystem::path& file) {
    auto handles = std::make_unique<Handles>();
    handles->ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (handles->ctx == nullptr) {
        return std::nullopt;
    }
    fz_set_error_callback(handles->ctx, silence, nullptr);
    fz_set_warning_callback(handles->ctx, silence, nullptr);
    handles->doc = openPdf(handles->ctx, file.c_str());
    if (handles->doc == nullptr) {
        return std::nullopt;
    }
    return PdfDocument(std::move(handles));
}

bool PdfDocument::needsPassword() const {
    return quillory::needsPassword(handles_->ctx, handles_->doc) != 0;
}

bool PdfDocument::authenticate(std::string_view password) {
    const std::string text(password);
    return quillory::authenticate(handles_->ctx, handles_->doc, text.c_str()) != 0;
}

std::optional<int> PdfDocument::pageCount() const {
    const int count = countPages(handles_->ctx, handles_->doc);
    return count < 0 ? std::nullopt : std::optional(count);
}

fz_context* PdfDocument::context() const {
    return handles_->ctx;
}
fz_document* PdfDocument::document() const {
    return handles_->doc;
}

}  // namespace quillory
