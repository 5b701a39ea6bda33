// Text recognition with the real recogniser (Tesseract, Vietnamese and English): regions of a
// page, a scanned page without a text layer, and handwriting sent as an image.

#include <gmock/gmock.h>

#include <algorithm>

extern "C" {
#include <mupdf/fitz.h>
}

#include "core/Base64.h"
#include "library/JpegImage.h"
#include "library/LibraryTestSupport.h"
#include "library/PdfService.h"

namespace quillory::testing {
namespace {

using ::testing::HasSubstr;

// A PDF of one page holding `image` alone, `width` × `height` points: a scan.
std::string scannedPdf(const Bitmap& image, float width, float height) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    std::string bytes;
    fz_try(ctx) {
        fz_buffer* buffer = fz_new_buffer(ctx, 1 << 16);
        fz_output* out = fz_new_output_with_buffer(ctx, buffer);
        fz_document_writer* writer = fz_new_pdf_writer_with_output(ctx, out, "");
        fz_device* device = fz_begin_page(ctx, writer, fz_make_rect(0, 0, width, height));
        fz_pixmap* pixmap = fz_new_pixmap_with_data(
            ctx, fz_device_rgb(ctx), image.width, image.height, nullptr, 0, image.width * 3,
            const_cast<unsigned char*>(image.pixels.data()));
        fz_image* picture = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
        fz_fill_image(ctx, device, picture, fz_make_matrix(width, 0, 0, height, 0, 0), 1,
                      fz_default_color_params);
        fz_end_page(ctx, writer);
        fz_close_document_writer(ctx, writer);
        fz_drop_document_writer(ctx, writer);
        fz_drop_image(ctx, picture);
        fz_drop_pixmap(ctx, pixmap);  // the writer owned `out` and has closed it
        unsigned char* data = nullptr;
        const size_t size = fz_buffer_storage(ctx, buffer, &data);
        bytes.assign(reinterpret_cast<const char*>(data), size);
        fz_drop_buffer(ctx, buffer);
    }
    fz_catch(ctx) {
        bytes.clear();
    }
    fz_drop_context(ctx);
    return bytes;
}

class TextRecognitionTest : public LibraryTest {
  protected:
    json open(const std::string& bytes) {
        return call("pdfOpen", {{"scope", "guest"}, {"key", "k"}, {"data", base64::encode(bytes)}});
    }
    json onPage(const std::string& op, json extra = json::object()) {
        extra["scope"] = "guest";
        extra["key"] = "k";
        extra["index"] = 0;
        return call(op, extra);
    }
    // The sample page drawn at `scale` pixels per point.
    static Bitmap samplePage(float scale) {
        auto document = PdfDocument::open(fixturePdf("minimal-document.pdf"));
        return *document->page(0)->render(scale);
    }
};

TEST_F(TextRecognitionTest, ARegionOfAPageIsRead) {
    ASSERT_EQ(open(readFile(fixturePdf("minimal-document.pdf"))), 1);
    const std::string layer = onPage("pdfText");
    ASSERT_THAT(layer, HasSubstr("Lorem ipsum"));
    // The top third of the page, read from its picture rather than its text layer.
    const std::string read = onPage("pdfText", {{"region", {0, 0, 1, 0.3}}});
    EXPECT_THAT(read, HasSubstr("Lorem"));
    EXPECT_THAT(read, HasSubstr("ipsum"));
}

TEST_F(TextRecognitionTest, AScannedPageGetsWordsWithTheirBoxes) {
    ASSERT_EQ(open(readFile(fixturePdf("minimal-document.pdf"))), 1);
    const json layer = onPage("pdfWords");
    ASSERT_FALSE(layer.empty());
    ASSERT_EQ(layer[0]["text"], "Lorem");

    // The same page as a picture only, at its own size.
    auto document = PdfDocument::open(fixturePdf("minimal-document.pdf"));
    const PdfRect box = document->page(0)->bounds();
    const std::string scan = scannedPdf(samplePage(2), box.width(), box.height());
    ASSERT_FALSE(scan.empty());
    ASSERT_EQ(open(scan), 1);
    ASSERT_EQ(call("pdfEmbedded", {{"scope", "guest"}, {"key", "k"}, {"indexes", {0}}}), json({""}))
        << "the scan has no text layer";
    const json words = onPage("pdfWords");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0]["sep"], "\n");
    const auto lorem = std::find_if(words.begin(), words.end(),
                                    [](const json& word) { return word["text"] == "Lorem"; });
    ASSERT_NE(lorem, words.end()) << words.dump();
    // Where the text layer had it.
    EXPECT_NEAR((*lorem)["x"].get<double>(), layer[0]["x"].get<double>(), 0.02);
    EXPECT_NEAR((*lorem)["y"].get<double>(), layer[0]["y"].get<double>(), 0.02);
    // "pdfText" of the scan reads the whole picture.
    EXPECT_THAT(onPage("pdfText").get<std::string>(), HasSubstr("Lorem ipsum"));
}

TEST_F(TextRecognitionTest, HandwritingSentAsAnImageIsRead) {
    const auto jpeg = encodeJpeg(samplePage(1.5), 90);
    ASSERT_TRUE(jpeg);
    const std::string image = base64::encode(*jpeg);
    const std::string text = call("recognizePageInk", {{"scope", "guest"}, {"image", image}});
    EXPECT_THAT(text, HasSubstr("Lorem"));
    const json lines =
        call("recognizePageInk", {{"scope", "guest"}, {"image", image}, {"withBounds", true}});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LT(lines[0]["y"].get<double>(), lines[1]["y"].get<double>());
    EXPECT_GT(lines[0]["h"].get<double>(), 0.0);
}

TEST_F(TextRecognitionTest, AnImageOnlySampleIsReadWithoutFailing) {
    ASSERT_GE(open(readFile(fixturePdf("imagemagick-images.pdf"))), 1);
    EXPECT_TRUE(onPage("pdfWords").is_array());
}

}  // namespace
}  // namespace quillory::testing
