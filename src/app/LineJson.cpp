#include "app/LineJson.h"

#include <simdjson.h>

#include <cstdint>

namespace quillory {

namespace {

using nlohmann::json;
using simdjson::dom::element;
using simdjson::dom::element_type;

static_assert(LineJson::padding >= simdjson::SIMDJSON_PADDING);

// A parser that grew past this for one huge line is dropped rather than kept for the next.
constexpr std::size_t kKeptCapacity = 64 * 1024 * 1024;

// The tree of a document simdjson has already validated, shaped as nlohmann's parser shapes it:
// non-negative integers are unsigned, a repeated key keeps its last value.
json treeOf(element value) {
    switch (value.type()) {
        case element_type::OBJECT: {
            json object = json::object();
            auto& fields = object.get_ref<json::object_t&>();
            for (const auto field : simdjson::dom::object(value)) {
                fields[std::string(field.key)] = treeOf(field.value);
            }
            return object;
        }
        case element_type::ARRAY: {
            json array = json::array();
            auto& items = array.get_ref<json::array_t&>();
            for (const element item : simdjson::dom::array(value)) {
                items.push_back(treeOf(item));
            }
            return array;
        }
        case element_type::STRING:
            return std::string(std::string_view(value));
        case element_type::INT64: {
            const std::int64_t number = std::int64_t(value);
            return number >= 0 ? json(static_cast<std::uint64_t>(number)) : json(number);
        }
        case element_type::UINT64:
            return std::uint64_t(value);
        case element_type::DOUBLE:
            return double(value);
        case element_type::BOOL:
            return bool(value);
        case element_type::NULL_VALUE:
            break;
    }
    return nullptr;
}

}  // namespace

struct LineJson::Parser {
    simdjson::dom::parser dom;
};

LineJson::LineJson(std::size_t maxDepth) : maxDepth_(maxDepth) {}

LineJson::~LineJson() = default;

void LineJson::pad(std::string& text) {
    if (text.capacity() < text.size() + padding) {
        text.reserve(text.size() + padding);
    }
}

std::optional<json> LineJson::read(std::string_view text) {
    if (!parser_) {
        parser_ = std::make_unique<Parser>();
        // The depth limit is fixed when the parser first allocates; later growth keeps it.
        if (parser_->dom.allocate(simdjson::SIMDJSON_PADDING, maxDepth_) != simdjson::SUCCESS) {
            parser_.reset();
            return std::nullopt;
        }
    }
    element root;
    std::optional<json> tree;
    // Only objects are worth the fast path: every other line is refused anyway.
    if (parser_->dom.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS &&
        root.type() == element_type::OBJECT) {
        tree = treeOf(root);
    }
    if (parser_->dom.capacity() > kKeptCapacity) {
        parser_.reset();
    }
    return tree;
}

}  // namespace quillory
