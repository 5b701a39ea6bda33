#include "library/LibraryScanner.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/HostError.h"
#include "core/FileHandle.h"
#include "library/NotebookPDFStore.h"

namespace quillory {

namespace {

// An integer written with a fraction (3.0) counts as that integer, as the argument readers
// take it.
std::optional<std::int64_t> integralDouble(double d) {
    if (d >= -9.2e18 && d <= 9.2e18 && d == std::floor(d)) {
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> integerOf(simdjson::dom::element value) {
    if (value.is_int64()) {
        return value.get_int64().value_unsafe();
    }
    if (value.is_double()) {
        return integralDouble(value.get_double().value_unsafe());
    }
    return std::nullopt;
}

void addReference(std::string_view text, std::set<std::string>& found) {
    if (text.starts_with(NotebookPDFStore::prefix)) {
        found.emplace(text);
    }
}

void addReference(simdjson::dom::element value, std::set<std::string>& found) {
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) {
        addReference(text, found);
    }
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

// The same facts from nlohmann's event parser, for the valid texts simdjson's DOM refuses:
// integers beyond 64 bits (the page writes whole numbers below 1e21 as plain digits) and
// nesting beyond simdjson's depth limit. It builds no tree and keeps no stack of its own
// beyond one small frame per open container, so any depth is fine. Where a key repeats, the
// first occurrence counts, as it does for simdjson's lookups.
class FactsReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    LibraryScanner::Facts facts;
    std::string error;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t value) override { return number(value); }
    bool number_unsigned(number_unsigned_t value) override {
        return value <= static_cast<number_unsigned_t>(INT64_MAX)
                   ? number(static_cast<std::int64_t>(value))
                   : number(std::nullopt);
    }
    bool number_float(number_float_t value, const string_t&) override {
        return number(integralDouble(value));
    }
    bool string(string_t& value) override {
        const Role role = claim(false);
        if (role == Role::pdf || role == Role::source) {
            addReference(value, facts.references);
        }
        return true;
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        const Role role = stack_.empty() ? Role::root : claim(true, true);
        if (role == Role::root) {
            facts.object = true;
        }
        stack_.push_back({role == Role::root || role == Role::book ? role : Role::other, {}, 0});
        return true;
    }
    bool key(string_t& name) override {
        stack_.back().key = name;
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        const Role role = stack_.empty() ? Role::other : claim(true);
        stack_.push_back({role == Role::books || role == Role::sources ? role : Role::other, {}, 0});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& failure) override {
        error = failure.what();
        return false;
    }

  private:
    // What a value means to the host, from where it stands.
    enum class Role { other, root, version, revision, books, book, pdf, sources, source };
    struct Frame {
        Role role;
        std::string key;  // the key of the value being read, in an object
        unsigned seen;    // bit per Role of the keys met already, in an object
    };

    // The role of the value that starts now; `container` when it is an array or an object,
    // `object` when it is an object. A key met for the second time plays no role.
    Role claim(bool container, bool object = false) {
        if (stack_.empty()) {
            return Role::other;
        }
        Frame& parent = stack_.back();
        Role role = Role::other;
        if (parent.role == Role::root) {
            role = parent.key == "version"    ? Role::version
                   : parent.key == "revision" ? Role::revision
                   : parent.key == "books"    ? Role::books
                                              : Role::other;
        } else if (parent.role == Role::book) {
            role = parent.key == "pdf"          ? Role::pdf
                   : parent.key == "pdfSources" ? Role::sources
                                                : Role::other;
        } else if (parent.role == Role::books) {
            return object ? Role::book : Role::other;
        } else if (parent.role == Role::sources) {
            return container ? Role::other : Role::source;
        }
        if (role != Role::other) {
            const unsigned bit = 1u << static_cast<unsigned>(role);
            if ((parent.seen & bit) != 0) {
                return Role::other;
            }
            parent.seen |= bit;
        }
        const bool wantsContainer = role == Role::books || role == Role::sources;
        return container == wantsContainer || role == Role::version || role == Role::revision
                   ? role
                   : Role::other;
    }

    bool scalar() {
        claim(false);
        return true;
    }

    bool number(std::optional<std::int64_t> value) {
        const Role role = claim(false);
        if (role == Role::version) {
            facts.version = value;
        } else if (role == Role::revision) {
            facts.revision = value;
        }
        return true;
    }

    std::vector<Frame> stack_;
};

LibraryScanner::Facts slowFacts(std::string_view text) {
    FactsReader reader;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
        throw platformError("json", reader.error);
    }
    return std::move(reader.facts);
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

    // The facts of the `size` bytes in the buffer. Text simdjson refuses goes to nlohmann's
    // parser, which takes every valid text and words the fault of an invalid one.
    Facts facts(std::size_t size) {
        simdjson::dom::element root;
        if (parser.parse(buffer.data(), size, false).get(root) != simdjson::SUCCESS) {
            return slowFacts(std::string_view(buffer.data(), size));
        }
        return factsOf(root);
    }
};

LibraryScanner::LibraryScanner() : parser_(std::make_unique<Parser>()) {}
LibraryScanner::~LibraryScanner() = default;

LibraryScanner::Facts LibraryScanner::scan(std::string_view text) {
    std::memcpy(parser_->reserve(text.size()), text.data(), text.size());
    return parser_->facts(text.size());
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
    return parser_->facts(size);
}

bool LibraryScanner::validUtf8(std::string_view bytes) {
    return simdjson::validate_utf8(bytes.data(), bytes.size());
}

}  // namespace quillory
