#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/PdfDocument.h"

namespace quillory {

// A box in an image, as fractions of the image's width and height from its top-left corner.
struct TextBox {
    double x = 0, y = 0, w = 0, h = 0;
};

struct RecognizedWord {
    std::string text;
    TextBox box;
};

// One line of recognised text: its text, its box, and its words with their boxes.
struct RecognizedLine {
    std::string text;
    TextBox box;
    std::vector<RecognizedWord> words;
};

// Reads printed and handwritten text out of images. Not thread-safe: one per thread that
// recognises (the files queue has one).
class TextRecognizer {
  public:
    virtual ~TextRecognizer() = default;
    // The lines of text in `image` inside `region` (the whole image when absent), in reading
    // order. Throws HostError with the recogniser's words when it cannot run.
    virtual std::vector<RecognizedLine> recognize(const Bitmap& image,
                                                  const std::optional<TextBox>& region) = 0;

    // Tesseract in its most accurate (LSTM) mode, reading Vietnamese then English where their
    // data is installed, Tesseract's default otherwise. It starts on first use.
    static std::unique_ptr<TextRecognizer> tesseract();
};

}  // namespace quillory
