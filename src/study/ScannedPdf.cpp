#include "study/ScannedPdf.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cstdio>

#include "core/HostError.h"

namespace quillory {

namespace {

// Adapters: each catches MuPDF's long jump in a frame that owns nothing with a destructor and
// reports it as a return value, with MuPDF's message copied into `error`.

constexpr std::size_t kErrorSize = 256;
// Room the writer takes around a page (the page, its content stream, the image dictionary and
// their cross-reference entries, about 490 bytes) and around the file, both rounded down.
constexpr std::size_t kPageOverhead = 480;
constexpr std::size_t kFileOverhead = 200;

void silence(void* /*user*/, const char* /*message*/) {}

void copyError(fz_context* ctx, char* error) {
    std::snprintf(error, kErrorSize, "%s", fz_caught_message(ctx));
}

pdf_document* createDocument(fz_context* ctx, char* error) {
    pdf_document* volatile doc = nullptr;
    fz_try(ctx) {
        doc = pdf_create_document(ctx);
    }
    fz_catch(ctx) {
        copyError(ctx, error);
        return nullptr;
    }
    return doc;
}

// Appends a page of `width` × `height` points drawing the JPEG in `bytes` over all of it.
bool appendPage(fz_context* ctx, pdf_document* doc, const unsigned char* bytes, size_t size,
                float width, float height, char* error) {
    fz_buffer* volatile buffer = nullptr;
    fz_image* volatile image = nullptr;
    pdf_obj* volatile imageRef = nullptr;
    pdf_obj* volatile resources = nullptr;
    fz_buffer* volatile contents = nullptr;
    pdf_obj* volatile page = nullptr;
    fz_var(buffer);
    fz_var(image);
    fz_var(imageRef);
    fz_var(resources);
    fz_var(contents);
    fz_var(page);
    int failed = 0;
    fz_try(ctx) {
        buffer = fz_new_buffer_from_copied_data(ctx, bytes, size);
        image = fz_new_image_from_buffer(ctx, buffer);
        imageRef = pdf_add_image(ctx, doc, image);
        resources = pdf_new_dict(ctx, doc, 1);
        pdf_obj* xobjects = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), 1);
        pdf_dict_puts(ctx, xobjects, "Im0", imageRef);
        contents = fz_new_buffer(ctx, 64);
        fz_append_printf(ctx, contents, "q\n%g 0 0 %g 0 0 cm\n/Im0 Do\nQ\n", width, height);
        page = pdf_add_page(ctx, doc, fz_make_rect(0, 0, width, height), 0, resources, contents);
        pdf_insert_page(ctx, doc, -1, page);
    }
    fz_always(ctx) {
        pdf_drop_obj(ctx, page);
        fz_drop_buffer(ctx, contents);
        pdf_drop_obj(ctx, resources);
        pdf_drop_obj(ctx, imageRef);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx) {
        copyError(ctx, error);
        failed = 1;
    }
    return failed == 0;
}

// The document's bytes in a new buffer, or null.
fz_buffer* writeDocument(fz_context* ctx, pdf_document* doc, size_t expected, char* error) {
    fz_buffer* volatile buffer = nullptr;
    fz_output* volatile out = nullptr;
    fz_var(buffer);
    fz_var(out);
    int failed = 0;
    fz_try(ctx) {
        buffer = fz_new_buffer(ctx, expected);
        out = fz_new_output_with_buffer(ctx, buffer);
        pdf_write_options options = pdf_default_write_options;
        pdf_write_document(ctx, doc, out, &options);
        fz_close_output(ctx, out);
    }
    fz_always(ctx) {
        fz_drop_output(ctx, out);
    }
    fz_catch(ctx) {
        copyError(ctx, error);
        failed = 1;
    }
    if (failed != 0) {
        fz_drop_buffer(ctx, buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

struct ScannedPdf::Document {
    fz_context* ctx = nullptr;
    pdf_document* doc = nullptr;
    ~Document() {
        if (ctx != nullptr) {
            pdf_drop_document(ctx, doc);
            fz_drop_context(ctx);
        }
    }
};

ScannedPdf::ScannedPdf() : document_(std::make_unique<Document>()) {
    // Nothing is decoded, so MuPDF's cache of decoded images can stay small.
    document_->ctx = fz_new_context(nullptr, nullptr, 1 << 20);
    if (document_->ctx == nullptr) {
        throw platformError("mupdf", "cannot create a MuPDF context");
    }
    fz_set_error_callback(document_->ctx, silence, nullptr);
    fz_set_warning_callback(document_->ctx, silence, nullptr);
    char error[kErrorSize] = "";
    document_->doc = createDocument(document_->ctx, error);
    if (document_->doc == nullptr) {
        throw platformError("mupdf", error);
    }
    estimate_ = kFileOverhead;
}

ScannedPdf::~ScannedPdf() = default;

void ScannedPdf::addPage(const std::string& jpeg, int width, int height) {
    if (!document_) {
        throw platformError("mupdf", "the PDF is already finished");
    }
    char error[kErrorSize] = "";
    if (!appendPage(document_->ctx, document_->doc,
                    reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                    static_cast<float>(width) / 2, static_cast<float>(height) / 2, error)) {
        throw platformError("mupdf", error);
    }
    ++pages_;
    estimate_ += jpeg.size() + kPageOverhead;
}

std::string ScannedPdf::finish() {
    if (!document_) {
        throw platformError("mupdf", "the PDF is already finished");
    }
    char error[kErrorSize] = "";
    fz_buffer* buffer = writeDocument(document_->ctx, document_->doc, estimate_, error);
    if (buffer == nullptr) {
        throw platformError("mupdf", error);
    }
    // The document's objects are no longer needed: let them go before the bytes are copied.
    pdf_drop_document(document_->ctx, document_->doc);
    document_->doc = nullptr;
    unsigned char* data = nullptr;
    const size_t size = fz_buffer_storage(document_->ctx, buffer, &data);
    std::string bytes;
    try {
        bytes.assign(reinterpret_cast<const char*>(data), size);
    } catch (...) {
        fz_drop_buffer(document_->ctx, buffer);
        throw;
    }
    fz_drop_buffer(document_->ctx, buffer);
    document_.reset();
    return bytes;
}

}  // namespace quillory
