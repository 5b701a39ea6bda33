#include "library/PdfDocument.h"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <cstring>
#include <functional>
#include <set>
#include <utility>

namespace quillory {

namespace {

// Adapters: each catches MuPDF's long jump in a frame that owns nothing with a destructor and
// turns it into a return value. Walking what they return (structured text, links, outline
// items) is plain reading of memory and cannot jump.

void silence(void* /*user*/, const char* /*message*/) {}

fz_context* newContext() {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx != nullptr) {
        fz_set_error_callback(ctx, silence, nullptr);
        fz_set_warning_callback(ctx, silence, nullptr);
    }
    return ctx;
}

fz_document* openPdfFile(fz_context* ctx, const char* path) {
    pdf_document* volatile opened = nullptr;
    fz_try(ctx) {
        opened = pdf_open_document(ctx, path);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return opened != nullptr ? &opened->super : nullptr;
}

// The stream reads `bytes` in place; they must outlive the document.
fz_document* openPdfBytes(fz_context* ctx, const unsigned char* bytes, size_t size) {
    fz_stream* volatile stream = nullptr;
    pdf_document* volatile opened = nullptr;
    fz_var(stream);
    fz_try(ctx) {
        stream = fz_open_memory(ctx, bytes, size);
        opened = pdf_open_document_with_stream(ctx, stream);
    }
    fz_always(ctx) {
        fz_drop_stream(ctx, stream);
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

int hasPermission(fz_context* ctx, fz_document* doc, fz_permission permission) {
    volatile int allowed = 0;
    fz_try(ctx) {
        allowed = fz_has_permission(ctx, doc, permission);
    }
    fz_catch(ctx) {
        allowed = 0;
    }
    return allowed;
}

fz_page* loadPage(fz_context* ctx, fz_document* doc, int index) {
    fz_page* volatile page = nullptr;
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, index);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return page;
}

// -1 when the URI leads to no page of the document.
int resolvedPage(fz_context* ctx, fz_document* doc, const char* uri) {
    volatile int number = -1;
    fz_try(ctx) {
        float x = 0;
        float y = 0;
        number = fz_page_number_from_location(ctx, doc, fz_resolve_link(ctx, doc, uri, &x, &y));
    }
    fz_catch(ctx) {
        number = -1;
    }
    return number;
}

// The first item of the document's outline, or null.
pdf_obj* firstOutlineItem(fz_context* ctx, fz_document* doc) {
    pdf_obj* volatile first = nullptr;
    fz_try(ctx) {
        pdf_document* pdf = pdf_document_from_fz_document(ctx, doc);
        if (pdf != nullptr) {
            pdf_obj* outlines = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Outlines");
            first = pdf_resolve_indirect(ctx, pdf_dict_get(ctx, outlines, PDF_NAME(First)));
        }
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return first;
}

// What the walk needs of one outline item. `title` points into the document's own objects.
struct RawOutlineItem {
    const char* title = nullptr;
    int page = -1;
    pdf_obj* first = nullptr;
    pdf_obj* next = nullptr;
};

// The page an outline item leads to: its destination's, or its go-to action's; -1 for none.
int outlineTarget(fz_context* ctx, pdf_document* pdf, pdf_obj* item) {
    char* volatile uri = nullptr;
    volatile int page = -1;
    fz_var(uri);
    fz_try(ctx) {
        if (pdf_obj* dest = pdf_dict_get(ctx, item, PDF_NAME(Dest))) {
            uri = pdf_parse_link_dest(ctx, pdf, dest);
        } else if (pdf_obj* action = pdf_dict_get(ctx, item, PDF_NAME(A));
                   pdf_name_eq(ctx, pdf_dict_get(ctx, action, PDF_NAME(S)), PDF_NAME(GoTo))) {
            uri = pdf_parse_link_action(ctx, pdf, action, -1);
        }
        if (uri != nullptr) {
            float x = 0;
            float y = 0;
            page = pdf_resolve_link(ctx, pdf, uri, &x, &y);
        }
    }
    fz_always(ctx) {
        fz_free(ctx, uri);
    }
    fz_catch(ctx) {
        page = -1;
    }
    return page;
}

// Reads one outline item; false when it cannot be read.
bool readOutlineItem(fz_context* ctx, fz_document* doc, pdf_obj* item, RawOutlineItem* read) {
    pdf_document* pdf = pdf_document_from_fz_document(ctx, doc);
    fz_try(ctx) {
        read->title = pdf_to_text_string(ctx, pdf_dict_get(ctx, item, PDF_NAME(Title)));
        read->first = pdf_resolve_indirect(ctx, pdf_dict_get(ctx, item, PDF_NAME(First)));
        read->next = pdf_resolve_indirect(ctx, pdf_dict_get(ctx, item, PDF_NAME(Next)));
    }
    fz_catch(ctx) {
        return false;
    }
    read->page = pdf != nullptr ? outlineTarget(ctx, pdf, item) : -1;
    return true;
}

// The page's bounds as displayed; empty when its media or crop box is given without area
// (MuPDF would draw such a page at a default size).
fz_rect boundPage(fz_context* ctx, fz_page* page) {
    fz_rect bounds = fz_empty_rect;
    fz_try(ctx) {
        bool empty = false;
        if (pdf_page* pdfPage = pdf_page_from_fz_page(ctx, page)) {
            pdf_obj* media = pdf_dict_get_inheritable(ctx, pdfPage->obj, PDF_NAME(MediaBox));
            pdf_obj* crop = pdf_dict_get_inheritable(ctx, pdfPage->obj, PDF_NAME(CropBox));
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
        pixmap = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), bounds, nullptr, 0,
                                                  samples);
        device = fz_new_draw_device(ctx, ctm, pixmap);
        fz_run_page(ctx, page, device, fz_identity, nullptr);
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

// An RGB pixmap of the image in `bytes`, with its alpha channel when it has one (bitmapOf
// puts it on white).
fz_pixmap* decodeRgb(fz_context* ctx, const unsigned char* bytes, size_t size) {
    fz_buffer* volatile buffer = nullptr;
    fz_image* volatile image = nullptr;
    fz_pixmap* volatile decoded = nullptr;
    fz_pixmap* volatile converted = nullptr;
    fz_var(buffer);
    fz_var(image);
    fz_var(decoded);
    fz_try(ctx) {
        buffer = fz_new_buffer_from_copied_data(ctx, bytes, size);
        image = fz_new_image_from_buffer(ctx, buffer);
        decoded = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
        if (fz_pixmap_colorspace(ctx, decoded) == fz_device_rgb(ctx)) {
            converted = fz_keep_pixmap(ctx, decoded);
        } else {
            converted = fz_convert_pixmap(ctx, decoded, fz_device_rgb(ctx), nullptr, nullptr,
                                          fz_default_color_params, 1);
        }
    }
    fz_always(ctx) {
        fz_drop_pixmap(ctx, decoded);
        fz_drop_image(ctx, image);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return converted;
}

PdfRect toRect(const fz_rect& rect) {
    return {rect.x0, rect.y0, rect.x1, rect.y1};
}

fz_rect fromRect(const PdfRect& rect) {
    return fz_make_rect(rect.x0, rect.y0, rect.x1, rect.y1);
}

// Copies the pixels of an RGB pixmap (n = 3, or 4 with alpha on white) into a Bitmap.
Bitmap bitmapOf(fz_context* ctx, fz_pixmap* pixmap) {
    Bitmap bitmap;
    bitmap.width = fz_pixmap_width(ctx, pixmap);
    bitmap.height = fz_pixmap_height(ctx, pixmap);
    const int components = fz_pixmap_components(ctx, pixmap);
    const int stride = static_cast<int>(fz_pixmap_stride(ctx, pixmap));
    const unsigned char* samples = fz_pixmap_samples(ctx, pixmap);
    bitmap.pixels.resize(static_cast<std::size_t>(bitmap.width) * bitmap.height * 3);
    std::uint8_t* out = bitmap.pixels.data();
    for (int y = 0; y < bitmap.height; ++y) {
        const unsigned char* row = samples + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < bitmap.width; ++x) {
            const unsigned char* pixel = row + static_cast<std::ptrdiff_t>(x) * components;
            if (components == 4) {
                // Premultiplied alpha over white.
                const int alpha = pixel[3];
                for (int c = 0; c < 3; ++c) {
                    *out++ = static_cast<std::uint8_t>(pixel[c] + (255 - alpha));
                }
            } else {
                *out++ = pixel[0];
                *out++ = pixel[1];
                *out++ = pixel[2];
            }
        }
    }
    return bitmap;
}

struct ContextDrop {
    void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};

}  // namespace

struct PdfDocument::Handles {
    fz_context* ctx = nullptr;
    fz_document* doc = nullptr;
    // The bytes of a document opened from memory: MuPDF reads them in place.
    std::vector<std::uint8_t> bytes;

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

std::optional<PdfDocument> PdfDocument::openWith(std::unique_ptr<Handles> handles,
                                                 std::span<const std::uint8_t> bytes,
                                                 const std::filesystem::path* file) {
    handles->ctx = newContext();
    if (handles->ctx == nullptr) {
        return std::nullopt;
    }
    if (file != nullptr) {
        handles->doc = openPdfFile(handles->ctx, file->c_str());
    } else {
        handles->bytes.assign(bytes.begin(), bytes.end());
        handles->doc = openPdfBytes(handles->ctx, handles->bytes.data(), handles->bytes.size());
    }
    if (handles->doc == nullptr) {
        return std::nullopt;
    }
    return PdfDocument(std::move(handles));
}

std::optional<PdfDocument> PdfDocument::open(const std::filesystem::path& file) {
    return openWith(std::make_unique<Handles>(), {}, &file);
}

std::optional<PdfDocument> PdfDocument::open(std::span<const std::uint8_t> bytes) {
    return openWith(std::make_unique<Handles>(), bytes, nullptr);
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

bool PdfDocument::allowsCopying() const {
    return hasPermission(handles_->ctx, handles_->doc, FZ_PERMISSION_COPY) != 0;
}

std::optional<PdfPage> PdfDocument::page(int index) const {
    fz_page* loaded = loadPage(handles_->ctx, handles_->doc, index);
    if (loaded == nullptr) {
        return std::nullopt;
    }
    return PdfPage(*this, loaded);
}

std::optional<int> PdfDocument::pageOf(const char* uri) const {
    if (uri == nullptr || fz_is_external_link(handles_->ctx, uri)) {
        return std::nullopt;
    }
    const int number = resolvedPage(handles_->ctx, handles_->doc, uri);
    return number < 0 ? std::nullopt : std::optional(number);
}

std::vector<PdfDocument::OutlineItem> PdfDocument::outline(int maxDepth) const {
    fz_context* ctx = handles_->ctx;
    // An item met again (a loop in a damaged or hostile file) is skipped with what hangs below
    // it; so are items deeper than `maxDepth`.
    std::set<pdf_obj*> seen;
    const std::function<std::vector<OutlineItem>(pdf_obj*, int)> read = [&](pdf_obj* first,
                                                                            int depth) {
        std::vector<OutlineItem> items;
        std::set<pdf_obj*> siblings;
        for (pdf_obj* item = first; item != nullptr && siblings.insert(item).second;) {
            RawOutlineItem raw;
            if (!readOutlineItem(ctx, handles_->doc, item, &raw)) {
                break;
            }
            if (depth <= maxDepth && seen.insert(item).second) {
                OutlineItem entry;
                entry.title = raw.title != nullptr ? raw.title : "";
                if (raw.page >= 0) {
                    entry.page = raw.page;
                }
                entry.children = read(raw.first, depth + 1);
                items.push_back(std::move(entry));
            }
            item = raw.next;
        }
        return items;
    };
    return read(firstOutlineItem(ctx, handles_->doc), 1);
}

fz_context* PdfDocument::context() const {
    return handles_->ctx;
}
fz_document* PdfDocument::document() const {
    return handles_->doc;
}

PdfPage::PdfPage(const PdfDocument& document, fz_page* page) : document_(&document), page_(page) {}

PdfPage::PdfPage(PdfPage&& other) noexcept
    : document_(other.document_),
      page_(std::exchange(other.page_, nullptr)),
      text_(std::exchange(other.text_, nullptr)),
      textRead_(other.textRead_) {}

PdfPage& PdfPage::operator=(PdfPage&& other) noexcept {
    if (this != &other) {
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
        if (block->type != FZ_STEXT_BLOCK_TEXT) {
            continue;
        }
        for (const fz_stext_line* line = block->u.t.first_line; line != nullptr;
             line = line->next) {
            if (!first) {
                text.characters.push_back(U'\n');
                text.boxes.push_back({});
            }
            first = false;
            for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
                text.characters.push_back(static_cast<char32_t>(ch->c));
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
        found.page = document_->pageOf(link->uri);
        if (!found.page && link->uri != nullptr && fz_is_external_link(ctx, link->uri)) {
            found.uri = link->uri;
        }
        links.push_back(std::move(found));
    }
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
    bitmap.width = bounds.x1 - bounds.x0;
    bitmap.height = bounds.y1 - bounds.y0;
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

std::optional<Bitmap> decodeImage(std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<fz_context, ContextDrop> ctx(newContext());
    if (!ctx || bytes.empty()) {
        return std::nullopt;
    }
    fz_pixmap* pixmap = decodeRgb(ctx.get(), bytes.data(), bytes.size());
    if (pixmap == nullptr) {
        return std::nullopt;
    }
    Bitmap bitmap = bitmapOf(ctx.get(), pixmap);
    fz_drop_pixmap(ctx.get(), pixmap);
    if (bitmap.width <= 0 || bitmap.height <= 0) {
        return std::nullopt;
    }
    return bitmap;
}

}  // namespace quillory
