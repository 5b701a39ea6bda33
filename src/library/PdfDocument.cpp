/*
 * Wraps MuPDF for reading PDFs: opening from a file or from bytes, password and permission checks,
 * page loading, link resolution, outline walking and image decoding. Every MuPDF call sits in an
 * adapter that turns a failure into a null, -1 or 0 result, and the PdfDocument methods turn those
 * into optionals or booleans. A Handles object owns the context, the document and, for in-memory
 * opens, the bytes. openWith fills it step by step, so an early return drops whatever was already
 * made. The outline is read by following First and Next objects directly, with guards against
 * loops.
 */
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

// Default allocator, no locks, default store size; both the error and warning callbacks go to
// `silence`. Null when the context cannot be made.
fz_context* newContext() {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx != nullptr) {
        fz_set_error_callback(ctx, silence, nullptr);
        fz_set_warning_callback(ctx, silence, nullptr);
    }
    return ctx;
}

fz_document* openPdfFile(fz_context* ctx, const char* path) {
    // Locals written inside fz_try are volatile, and passed to fz_var where the cleanup uses them.
    // fz_try is built on setjmp, and a non-volatile local changed after it has no defined value
    // once a jump returns there.
    pdf_document* volatile opened = nullptr;
    fz_try(ctx) {
        opened = pdf_open_document(ctx, path);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    // `super` is the generic fz_document embedded in the pdf_document, which the rest of the code
    // works with.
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
        // Drops this function's reference to the stream on success and failure alike; the opened
        // document keeps its own hold on the stream.
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) {
        return nullptr;
    }
    return opened != nullptr ? &opened->super : nullptr;
}

int needsPassword(fz_context* ctx, fz_document* doc) {
    // A failure to check counts as locked.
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
    // A nonzero result from MuPDF means the password was accepted; a failure counts as rejection.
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
        // The destination's coordinates land in x and y and are not used; only the page number is
        // kept.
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
            // Follows Root and then Outlines from the trailer. A missing step gives null, and so a
            // null first item.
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
    // `first` is the item's first child and `next` its following sibling, both resolved to direct
    // objects.
    pdf_obj* first = nullptr;
    pdf_obj* next = nullptr;
};

// The page an outline item leads to: its destination's, or its go-to action's; -1 for none.
int outlineTarget(fz_context* ctx, pdf_document* pdf, pdf_obj* item) {
    char* volatile uri = nullptr;
    volatile int page = -1;
    fz_var(uri);
    fz_try(ctx) {
        // A Dest entry wins over an action, and only GoTo actions are followed, so any other
        // action gives -1.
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
        // The parsed URI is allocated by MuPDF and freed here whether resolution succeeds or
        // throws.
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
    // Called outside the try because outlineTarget catches its own failures. An item whose
    // destination cannot be resolved is still read, with page -1.
    read->page = pdf != nullptr ? outlineTarget(ctx, pdf, item) : -1;
    return true;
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
        // The bytes are copied, so the caller's span need not outlive the image.
        buffer = fz_new_buffer_from_copied_data(ctx, bytes, size);
        image = fz_new_image_from_buffer(ctx, buffer);
        decoded = fz_get_pixmap_from_image(ctx, image, nullptr, nullptr, nullptr, nullptr);
        if (fz_pixmap_colorspace(ctx, decoded) == fz_device_rgb(ctx)) {
            // An image already in RGB is kept as a second reference, so dropping `decoded` below
            // leaves `converted` alive. Other colour spaces are converted with their alpha kept.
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

// Copies the pixels of an RGB pixmap (n = 3, or 4 with alpha on white) into a Bitmap.
Bitmap bitmapOf(fz_context* ctx, fz_pixmap* pixmap) {
    Bitmap bitmap;
    bitmap.width = fz_pixmap_width(ctx, pixmap);
    bitmap.height = fz_pixmap_height(ctx, pixmap);
    const int components = fz_pixmap_components(ctx, pixmap);
    // Rows are addressed by stride, which may be larger than width times components.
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
                // Samples are already multiplied by alpha, so adding 255 - alpha lays the pixel
                // over white. A black sample with alpha 128 gives 127, and a fully covered pixel
                // keeps its colour. The sum never exceeds 255, because a premultiplied sample is
                // at most its alpha.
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
    // Not copyable: two Handles would drop the same document and context.
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
    // The document is dropped through the context, so it goes first. `bytes` is destroyed only
    // after this body, so the memory MuPDF reads outlives the document.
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
        // Copied into the Handles before opening, so MuPDF reads memory that lives as long as the
        // document, whatever happens to the caller's span.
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
    // Copied so that MuPDF receives a NUL-terminated string, which a string_view need not be.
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
    // The page owns `loaded` from here and keeps a pointer to this document, whose context drops
    // it.
    return PdfPage(*this, loaded);
}

std::optional<int> PdfDocument::pageOf(const char* uri) const {
    // URIs that MuPDF counts as external are not resolved at all.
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
    // std::function lets the lambda call itself; `seen` and `ctx` are shared by every level of the
    // recursion.
    const std::function<std::vector<OutlineItem>(pdf_obj*, int)> read = [&](pdf_obj* first,
                                                                            int depth) {
        std::vector<OutlineItem> items;
        std::set<pdf_obj*> siblings;
        // `siblings` stops a Next chain that loops back within one level. `seen` below stops an
        // item reached a second time anywhere in the walk, such as a First pointing back at an
        // ancestor.
        for (pdf_obj* item = first; item != nullptr && siblings.insert(item).second;) {
            RawOutlineItem raw;
            if (!readOutlineItem(ctx, handles_->doc, item, &raw)) {
                // An unreadable item ends its level; the items already read on that level are
                // kept.
                break;
            }
            // Past maxDepth the siblings are still walked, but none is kept and no call goes
            // deeper. With maxDepth 99, the deepest call is at depth 100.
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

std::optional<Bitmap> decodeImage(std::span<const std::uint8_t> bytes) {
    // Each decode gets its own context, which the unique_ptr drops on every return.
    const std::unique_ptr<fz_context, ContextDrop> ctx(newContext());
    if (!ctx || bytes.empty()) {
        return std::nullopt;
    }
    fz_pixmap* pixmap = decodeRgb(ctx.get(), bytes.data(), bytes.size());
    if (pixmap == nullptr) {
        return std::nullopt;
    }
    Bitmap bitmap = bitmapOf(ctx.get(), pixmap);
    // The pixmap is dropped before the context it was made in.
    fz_drop_pixmap(ctx.get(), pixmap);
    if (bitmap.width <= 0 || bitmap.height <= 0) {
        return std::nullopt;
    }
    return bitmap;
}

}  // namespace quillory
