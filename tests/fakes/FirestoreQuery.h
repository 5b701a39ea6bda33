#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/FirestoreValues.h"

// Structured queries as the fake Firestore runs them: which documents a query selects and in
// which order.
namespace quillory::fakes::firestore {

// One node of a query's "where": a field filter, a unary filter or an AND/OR of others.
struct Filter {
    enum class Kind { field, unary, composite } kind = Kind::field;
    std::string op;  // "EQUAL", "IS_NULL", "AND", …
    std::vector<std::string> field;
    std::string fieldText;  // the field path as sent
    nlohmann::json value;   // a field filter's operand, normalized
    std::vector<Filter> children;
};

struct Ordering {
    std::string fieldText;
    std::vector<std::string> field;  // {"__name__"} for the document name
    bool descending = false;
};

struct Query {
    std::string collection;
    bool allDescendants = false;
    std::optional<Filter> filter;
    // What Firestore orders by: the explicit orderings, then the fields of inequality filters,
    // then the document name.
    std::vector<Ordering> orderings;
    std::optional<std::size_t> limit;
    std::size_t offset = 0;
    // The field paths "select" keeps; none: every field.
    std::optional<std::vector<std::vector<std::string>>> selection;
};

// Reads a "structuredQuery"; throws InvalidArgument for what Firestore refuses (and for cursors,
// which the fake does not model).
Query parseQuery(const nlohmann::json& structuredQuery);
// Whether the document at `path`, relative to the query's parent, lies in the queried
// collection: a direct child, or for allDescendants one at any depth.
bool inCollection(const Query& query, std::string_view path);
// Whether the document called `name` (its full name) with `fields` passes `filter`.
bool matches(const Filter& filter, const std::string& name, const nlohmann::json& fields);
// The value a filter or ordering reads: a field, or for "__name__" the document's reference.
std::optional<nlohmann::json> fieldValue(const std::string& name, const nlohmann::json& fields,
                                         const std::vector<std::string>& field);

}  // namespace quillory::fakes::firestore
