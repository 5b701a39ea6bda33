#include "library/LibraryScanner.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/HostError.h"
#include "library/FileHandle.h"
#include "library/NotebookPDFStore.h"

namespace quillory {

namespace {

// An integer, also when written with a zero fraction (3.0), as the argument readers take it.
std::optional<std::int64_t> integerOf(simdjson::dom::element value) {
    if (value.is_int64()) {
        return value.get_int64().value_unsafe();
    }
    if (value.is_double()) {
        const double d = value.get_double().value_unsafe();
        if (d >= -9.2e18 && d <= 9.2e18 && d == std::floor(d)) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

void addReference(simdjson::dom::element value, std::set<std::string>& found) {
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS &&
        text.starts_with(NotebookPDFStore::prefix)) {
        found.emplace(text);
    }
}

[[noreturn]] void fail(simdjson::error_code error) {
    throw platformError("json", simdjson::error_message(error), static_cast<int>(error));
}

// The facts of a parsed document.
LibraryScanner::Facts factsOf(simdjson::dom::element root) {
    LibraryScanner::Facts facts;
    simdjson::dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) {
        return facts;
    }
    facts.object = true;
    simdjson::dom::element member;
    if (object.at_key("version").get(member) == simdjson::SUCCESS) {
        facts.version = integerOf(member);
    }
    if (object.at_key("revision").get(member) == simdjson::SUCCESS) {
        facts.revision = integerOf(member);
    }
    simdjson::dom::array books;
    if (object.at_key("books").get(books) != simdjson::SUCCESS) {
        return facts;
    }
    for (const simdjson::dom::element book : books) {
        simdjson::dom::object fields;
        if (book.get_object().get(fields) != simdjson::SUCCESS) {
            continue;
        }
        if (fields.at_key("pdf").get(member) == simdjson::SUCCESS) {
            addReference(member, facts.references);
        }
        simdjson::dom::array sources;
        if (fields.at_key("pdfSources").get(sources) == simdjson::SUCCESS) {
            for (const simdjson::dom::element source : sources) {
                addReference(source, facts.references);
            }
        }
    }
    return facts;
}

}  // namespace

struct LibraryScanner::Parser {
    simdjson::dom::parser parser;
    // The text being scanned with the parser's padding after it, kept between scans so that a
    // large library does not cost a fresh allocation (and its page faults) on every save.
    std::vector<char> buffer;

    // Makes room for `size` bytes plus the padding; returns where they go.
    char* reserve(std::size_t size) {
        if (buffer.size() < size + simdjson::SIMDJSON_PADDING) {
            buffer.assign(size + simdjson::SIMDJSON_PADDING, '\0');
        }
        return buffer.data();
    }

    simdjson::dom::element parse(std::size_t size) {
        simdjson::dom::element root;
        if (const auto error = parser.parse(buffer.data(), size, false).get(root)) {
            fail(error);
        }
        return root;
    }
};

LibraryScanner::LibraryScanner() : parser_(std::make_unique<Parser>()) {}
LibraryScanner::~LibraryScanner() = default;

LibraryScanner::Facts LibraryScanner::scan(std::string_view text) {
    std::memcpy(parser_->reserve(text.size()), text.data(), text.size());
    return factsOf(parser_->parse(text.size()));
}

LibraryScanner::Facts LibraryScanner::scanFile(const std::filesystem::path& file) {
    const FileHandle input = FileHandle::open(file, O_RDONLY);
    struct stat info {};
    if (::fstat(input.get(), &info) != 0) {
        FileHandle::fail("Cannot read", file, errno);
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    char* data = parser_->reserve(size);
    if (input.read(data, size, file) != size) {
        FileHandle::fail("Cannot read", file, EIO);
    }
    return factsOf(parser_->parse(size));
}

bool LibraryScanner::validUtf8(std::string_view bytes) {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

}  // namespace quillory
