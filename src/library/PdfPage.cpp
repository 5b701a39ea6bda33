// The pages of a PdfDocument: their bounds, text, links and drawing.

#include "library/PdfDocument.h"

#include <utility>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}


namespace quillory {

namespace {

// Adapters, as in PdfDocument.cpp: each catches MuPDF's long jump in a frame that owns nothing
// with a destructor.

// The page's bounds as displayed; empty when its media or crop box is given without area
// (MuPDF would draw such a page at a default size).
fz_rect boundPage(fz_context* ctx, fz_page* page) {
    fz_rect bounds = fz_empty_rect;
    fz_try(ctx) {
        bool empty = false;
        if (pdf_page* pdfPage = pdf_page_from_fz_page(ctx, page)) {
            pdf_obj* media = pdf_dict_get_inheritable(ctx, pdfPage->obj, PDF_NAME(MediaBox));
            pdf_obj* crop = pdf_dict_get_inheritable(ctx, pdfPage->obj, PDF_NAME(CropBox));
            // An empty area in either box makes the bounds empty, whether the box is on the page
            // itself or inherited from its parents in the page tree. Pages that are not PDF pages
            // skip this check.
            empty = (pdf_is_array(ctx, media) && fz_is_empty_rect(pdf_to_rect(ctx, media))) ||
                    (pdf_is_array(ctx, crop) && fz_is_empty_rect(pdf_to_rect(ctx, crop)));
        }
        if (!empty) {
            bounds = fz_bound_page(ctx, page);
        }
    }
    fz_catch(ctx) {
        bounds = fz_empty_rect;
    }
    return bounds;
}

fz_stext_page* extractText(fz_context* ctx, fz_page* page) {
    fz_stext_page* volatile text = nullptr;
    fz_try(ctx) {
        fz_stext_options options{};
        options.flags = 0;  // spaces where a gap calls for one; ligatures expanded; no images
        text = fz_new_stext_page_from_page(ctx, page, &options);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return text;
}

char* copyRectangle(fz_context* ctx, fz_stext_page* text, fz_rect area) {
    char* volatile copied = nullptr;
    fz_try(ctx) {
        // The final 0 asks for "\n" rather than "\r\n" between lines. The returned string is
        // allocated by MuPDF and freed by the caller with fz_free.
        copied = fz_copy_rectangle(ctx, text, area, 0);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return copied;
}

fz_link* loadLinks(fz_context* ctx, fz_page* page) {
    fz_link* volatile links = nullptr;
    fz_try(ctx) {
        links = fz_load_links(ctx, page);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return links;
}

// Annotations of the page whose subtype is Link.
int countLinkAnnotations(fz_context* ctx, fz_page* page) {
    volatile int count = 0;
    fz_try(ctx) {
        pdf_page* pdfPage = pdf_page_from_fz_page(ctx, page);
        pdf_obj* annots = pdfPage != nullptr ? pdf_dict_get(ctx, pdfPage->obj, PDF_NAME(Annots))
                                             : nullptr;
        // Only each annotation's Subtype is read; the annotations themselves are not loaded.
        const int length = pdf_array_len(ctx, annots);
        for (int i = 0; i < length; ++i) {
            pdf_obj* annot = pdf_array_get(ctx, annots, i);
            if (pdf_name_eq(ctx, pdf_dict_get(ctx, annot, PDF_NAME(Subtype)), PDF_NAME(Link))) {
                count = count + 1;
            }
        }
    }
    fz_catch(ctx) {
        count = 0;
    }
    return count;
}

// The pixel bounds of the page drawn at `ctm`, as MuPDF would size its pixmap.
void pixelBounds(fz_context* ctx, fz_page* page, fz_matrix ctm, fz_irect* bounds) {
    // The page's bounds are scaled by `ctm` and rounded outwards to whole pixels.
    fz_try(ctx) {
        *bounds = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
    }
    fz_catch(ctx) {
        *bounds = fz_empty_irect;
    }
}

// Draws the page into `samples` (RGB rows of `bounds`' width, already white); false on failure.
bool drawPage(fz_context* ctx, fz_page* page, fz_matrix ctm, fz_irect bounds,
              unsigned char* samples) {
    fz_pixmap* volatile pixmap = nullptr;
    fz_device* volatile device = nullptr;
    fz_var(pixmap);
    fz_var(device);
    volatile bool drawn = false;
    fz_try(ctx) {
        // The pixmap wraps `samples` rather than owning pixels, and has no alpha. Its rows are
        // width × 3 bytes, matching the Bitmap layout, and dropping it leaves the memory to the
        // caller.
        pixmap = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), bounds, nullptr, 0,
                                                  samples);
        device = fz_new_draw_device(ctx, ctm, pixmap);
        // The scale is applied by the draw device, so the page runs with the identity matrix.
        fz_run_page(ctx, page, device, fz_identity, nullptr);
        // Closing before dropping lets the device finish its output; `drawn` is set only once that
        // has succeeded.
        fz_close_device(ctx, device);
        drawn = true;
    }
    fz_always(ctx) {
        fz_drop_device(ctx, device);
        fz_drop_pixmap(ctx, pixmap);
    }
    fz_catch(ctx) {
        return false;
    }
    return drawn;
}

PdfRect toRect(const fz_rect& rect) {
    return {rect.x0, rect.y0, rect.x1, rect.y1};
}

fz_rect fromRect(const PdfRect& rect) {
    return fz_make_rect(rect.x0, rect.y0, rect.x1, rect.y1);
}

}  // namespace

// Takes ownership of `page`; the structured text is not extracted until first asked for.
PdfPage::PdfPage(const PdfDocument& document, fz_page* page) : document_(&document), page_(page) {}

// The source is left with a null page and null text, so its destructor releases nothing.
PdfPage::PdfPage(PdfPage&& other) noexcept
    : document_(other.document_),
      page_(std::exchange(other.page_, nullptr)),
      text_(std::exchange(other.text_, nullptr)),
      textRead_(other.textRead_) {}

PdfPage& PdfPage::operator=(PdfPage&& other) noexcept {
    if (this != &other) {
        // This page's own handles go first; the self check keeps it from dropping what it is about
        // to take.
        release();
        document_ = other.document_;
        page_ = std::exchange(other.page_, nullptr);
        text_ = std::exchange(other.text_, nullptr);
        textRead_ = other.textRead_;
    }
    return *this;
}

PdfPage::~PdfPage() {
    release();
}

// Both are dropped through the document's context, so the document must still be alive. The text
// goes before the page it was extracted from.
void PdfPage::release() {
    if (text_ != nullptr) {
        fz_drop_stext_page(document_->context(), static_cast<fz_stext_page*>(text_));
        text_ = nullptr;
    }
    if (page_ != nullptr) {
        fz_drop_page(document_->context(), page_);
        page_ = nullptr;
    }
}

namespace {

// The structured text of `page`, extracted on first use into `slot`; null when it cannot be read.
fz_stext_page* structuredText(fz_context* ctx, fz_page* page, void*& slot, bool& read) {
    // `read` is set even when extraction fails, so a page whose text cannot be read is not tried
    // again and stays null.
    if (!read) {
        slot = extractText(ctx, page);
        read = true;
    }
    return static_cast<fz_stext_page*>(slot);
}

}  // namespace

PdfRect PdfPage::bounds() const {
    return toRect(boundPage(document_->context(), page_));
}

PdfPageText PdfPage::text() const {
    PdfPageText text;
    const fz_stext_page* extracted =
        structuredText(document_->context(), page_, text_, textRead_);
    if (extracted == nullptr) {
        return text;
    }
    bool first = true;
    for (const fz_stext_block* block = extracted->first_block; block != nullptr;
         block = block->next) {
        // Image blocks and any other non-text blocks add nothing.
        if (block->type != FZ_STEXT_BLOCK_TEXT) {
            continue;
        }
        for (const fz_stext_line* line = block->u.t.first_line; line != nullptr;
             line = line->next) {
            // Every line but the page's first is preceded by "\n" with an empty box: lines "ab"
            // and "c" give "ab\nc" and four boxes.
            if (!first) {
                text.characters.push_back(U'\n');
                text.boxes.push_back({});
            }
            first = false;
            for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
                text.characters.push_back(static_cast<char32_t>(ch->c));
                // The box is the rectangle around the character's quad, which may be rotated.
                text.boxes.push_back(toRect(fz_rect_from_quad(ch->quad)));
            }
        }
    }
    return text;
}

std::string PdfPage::textIn(const PdfRect& area) const {
    fz_context* ctx = document_->context();
    fz_stext_page* extracted = structuredText(ctx, page_, text_, textRead_);
    if (extracted == nullptr) {
        return {};
    }
    // Empty when the text cannot be extracted or the copy fails.
    char* copied = copyRectangle(ctx, extracted, fromRect(area));
    std::string text = copied != nullptr ? copied : "";
    fz_free(ctx, copied);
    return text;
}

std::vector<PdfLink> PdfPage::links() const {
    fz_context* ctx = document_->context();
    std::vector<PdfLink> links;
    fz_link* first = loadLinks(ctx, page_);
    for (const fz_link* link = first; link != nullptr; link = link->next) {
        PdfLink found;
        found.area = toRect(link->rect);
        // Each link is first tried as a page of this document, and only a URI that MuPDF counts as
        // external is kept as `uri`. An internal link that does not resolve leaves both fields
        // empty.
        found.page = document_->pageOf(link->uri);
        if (!found.page && link->uri != nullptr && fz_is_external_link(ctx, link->uri)) {
            found.uri = link->uri;
        }
        links.push_back(std::move(found));
    }
    // The areas and URIs were copied into the PdfLinks above, so the MuPDF list can be released
    // here.
    fz_drop_link(ctx, first);
    return links;
}

int PdfPage::linkAnnotationCount() const {
    return countLinkAnnotations(document_->context(), page_);
}

std::optional<Bitmap> PdfPage::render(float scale) const {
    fz_context* ctx = document_->context();
    const fz_matrix ctm = fz_scale(scale, scale);
    fz_irect bounds = fz_empty_irect;
    pixelBounds(ctx, page_, ctm, &bounds);
    Bitmap bitmap;
    // At scale 2 a 612 × 792 point page gives 1224 × 1584 pixels, so the buffer below holds 1224 ×
    // 1584 × 3 = 5,816,448 bytes.
    bitmap.width = bounds.x1 - bounds.x0;
    bitmap.height = bounds.y1 - bounds.y0;
    // An empty rectangle, including the one left by a failed bounds call, gives no bitmap.
    if (bitmap.width <= 0 || bitmap.height <= 0) {
        return std::nullopt;
    }
    // Drawn straight into the bitmap's own memory, on white paper.
    bitmap.pixels.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height * 3, 0xFF);
    if (!drawPage(ctx, page_, ctm, bounds, bitmap.pixels.data())) {
        return std::nullopt;
    }
    return bitmap;
}

}  // namespace quillory
