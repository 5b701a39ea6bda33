#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quillory::testing {

// Writes small PDFs object by object, with a correct cross-reference table, for cases the
// sample files do not show: outlines with cycles or deep nesting, pages of links, rotated and
// zero-size pages.
class PdfMaker {
  public:
    // Reserves the next object number; fill it with set().
    int reserve() {
        objects_.emplace_back();
        return static_cast<int>(objects_.size());
    }
    // Adds an object; returns its number.
    int add(std::string body) {
        objects_.push_back(std::move(body));
        return static_cast<int>(objects_.size());
    }
    void set(int number, std::string body) { objects_.at(static_cast<std::size_t>(number - 1)) = std::move(body); }
    // A stream object holding `data`.
    int stream(const std::string& data) {
        return add("<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                   "\nendstream");
    }

    // The file, with `root` as the catalog.
    std::string bytes(int root) const {
        std::string out = "%PDF-1.7\n";
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
        }
        const std::size_t xref = out.size();
        out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
        for (const std::size_t offset : offsets) {
            char line[32];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
            out += line;
        }
        out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " +
               std::to_string(root) + " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

    // One page: extra entries of its dictionary, its content stream (the pages share a
    // Helvetica font as /F1) and its media box.
    struct Page {
        std::string entries;  // e.g. "/Rotate 90 /Annots [...]"
        std::string content;  // e.g. "BT /F1 12 Tf 72 720 Td (Hello) Tj ET"
        std::string box = "[0 0 612 792]";
    };
    // A document of `pages`, its catalog holding `catalogEntries` too; returns the file.
    static std::string document(const std::vector<Page>& pages,
                                const std::string& catalogEntries = "") {
        PdfMaker maker;
        return maker.build(pages, catalogEntries);
    }

    // The same in two steps, for documents whose pages or outline name other objects: call
    // pageNumbers() first (it reserves the pages' numbers), add what refers to them, then
    // build().
    std::vector<int> pageNumbers(std::size_t count) {
        if (pageNumbers_.empty()) {
            font_ = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding "
                        "/WinAnsiEncoding >>");
            tree_ = reserve();
            for (std::size_t i = 0; i < count; ++i) {
                pageNumbers_.push_back(reserve());
            }
        }
        return pageNumbers_;
    }
    std::string build(const std::vector<Page>& pages, const std::string& catalogEntries) {
        const auto numbers = pageNumbers(pages.size());
        std::string kids;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const int content = stream(pages[i].content);
            set(numbers[i], "<< /Type /Page /Parent " + std::to_string(tree_) +
                                " 0 R /MediaBox " + pages[i].box + " /Resources << /Font << /F1 " +
                                std::to_string(font_) + " 0 R >> >> /Contents " +
                                std::to_string(content) + " 0 R " + pages[i].entries + " >>");
            kids += std::to_string(numbers[i]) + " 0 R ";
        }
        set(tree_, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                       " >>");
        const int catalog =
            add("<< /Type /Catalog /Pages " + std::to_string(tree_) + " 0 R " + catalogEntries + " >>");
        return bytes(catalog);
    }

  private:
    std::vector<std::string> objects_;
    std::vector<int> pageNumbers_;
    int font_ = 0;
    int tree_ = 0;
};

// "n 0 R".
inline std::string ref(int number) {
    return std::to_string(number) + " 0 R";
}

}  // namespace quillory::testing
