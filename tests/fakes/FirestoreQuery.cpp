/*
 * Parses a Firestore structuredQuery JSON object into a Query and checks stored documents against
 * its filters. parseQuery validates the single "from" selector and refuses cursors. It parses the
 * where tree recursively through parseFilter, then builds the complete ordering list: explicit
 * orderBy entries, then inequality fields not already ordered, then "__name__". inCollection picks
 * the document paths a query covers, and matches walks a parsed Filter over a document's fields,
 * using fieldValue so that "__name__" reads as the document's own name. Malformed input throws
 * InvalidArgument, with the offending JSON location in the message.
 */
#include "fakes/FirestoreQuery.h"

#include <algorithm>

namespace quillory::fakes::firestore {

namespace {

using json = nlohmann::json;

// The operators a fieldFilter accepts; parseFilter refuses any other operator with
// InvalidArgument.
const char* const kFieldOps[] = {
    "LESS_THAN", "LESS_THAN_OR_EQUAL", "GREATER_THAN", "GREATER_THAN_OR_EQUAL", "EQUAL",
    "NOT_EQUAL", "ARRAY_CONTAINS",     "IN",           "ARRAY_CONTAINS_ANY",    "NOT_IN"};
const char* const kUnaryOps[] = {"IS_NAN", "IS_NULL", "IS_NOT_NAN", "IS_NOT_NULL"};

// The table is taken by array reference so N is deduced and std::begin/std::end cover every entry.
template <std::size_t N>
bool oneOf(const std::string& op, const char* const (&ops)[N]) {
    return std::find(std::begin(ops), std::end(ops), op) != std::end(ops);
}

// `where` must be an object with exactly one key, which names the filter kind; `at` is the JSON
// location for error messages and grows per child, e.g. "structured_query.where.filters[1]".
Filter parseFilter(const json& where, const std::string& at) {
    if (!where.is_object() || where.size() != 1) {
        throw InvalidArgument("Invalid filter at '" + at +
                              "': exactly one of fieldFilter, "
                              "unaryFilter or compositeFilter must be set.");
    }
    Filter filter;
    const std::string& kind = where.begin().key();
    const json& body = where.begin().value();
    // When body is not an object, op is read as "", so the operator checks below throw
    // InvalidArgument instead of calling value() on a non-object.
    const std::string op = body.is_object() ? body.value("op", "") : "";
    filter.op = op;
    if (kind == "compositeFilter") {
        filter.kind = Filter::Kind::composite;
        const json* filters = member(body, "filters");
        // A composite needs AND or OR and a non-empty filters array; each child is parsed by the
        // same function, so composites may nest.
        if ((op != "AND" && op != "OR") || filters == nullptr || !filters->is_array() ||
            filters->empty()) {
            throw InvalidArgument("Invalid composite filter at '" + at + "'.");
        }
        for (std::size_t i = 0; i < filters->size(); ++i) {
            filter.children.push_back(
                parseFilter((*filters)[i], at + ".filters[" + std::to_string(i) + "]"));
        }
        return filter;
    }
    if (kind != "fieldFilter" && kind != "unaryFilter") {
        throw InvalidArgument("Invalid JSON payload received. Unknown name \"" + kind + "\" at '" +
                              at + "': Cannot find field.");
    }
    filter.fieldText = fieldPathOf(body.value("field", json()), at + ".field");
    // "__name__" is kept as one segment rather than going through parseFieldPath, and fieldValue
    // recognises exactly that one-segment form.
    filter.field = filter.fieldText == "__name__" ? std::vector<std::string>{"__name__"}
                                                  : parseFieldPath(filter.fieldText);
    // Unary filters carry no value, so they return before the value is normalized.
    if (kind == "unaryFilter") {
        filter.kind = Filter::Kind::unary;
        if (!oneOf(op, kUnaryOps)) {
            throw InvalidArgument("Invalid unary filter operator \"" + op + "\" at '" + at + "'.");
        }
        return filter;
    }
    if (!oneOf(op, kFieldOps)) {
        throw InvalidArgument("Invalid field filter operator \"" + op + "\" at '" + at + "'.");
    }
    filter.value = normalizeValue(body.value("value", json()), at + ".value");
    // These three operators compare against a list, so their value must hold an arrayValue member.
    const bool takesArray = op == "IN" || op == "NOT_IN" || op == "ARRAY_CONTAINS_ANY";
    if (takesArray && !filter.value.contains("arrayValue")) {
        throw InvalidArgument("A non-empty array is required for '" + op + "' filters.");
    }
    return filter;
}

// The fields an inequality filters on, in order: results are ordered by them before the name.
void inequalityFields(const Filter& filter, std::vector<std::string>& out) {
    if (filter.kind == Filter::Kind::composite) {
        for (const Filter& child : filter.children) {
            inequalityFields(child, out);
        }
        return;
    }
    // Besides the range operators, NOT_EQUAL, NOT_IN, IS_NOT_NAN and IS_NOT_NULL also count as
    // inequalities for ordering.
    static const char* const inequalities[] = {
        "LESS_THAN", "LESS_THAN_OR_EQUAL", "GREATER_THAN", "GREATER_THAN_OR_EQUAL", "NOT_EQUAL",
        "NOT_IN",    "IS_NOT_NAN",         "IS_NOT_NULL"};
    // Each field is added once, at its first appearance in a depth-first walk of the filter tree.
    if (oneOf(filter.op, inequalities) &&
        std::find(out.begin(), out.end(), filter.fieldText) == out.end()) {
        out.push_back(filter.fieldText);
    }
}

}  // namespace

Query parseQuery(const json& structuredQuery) {
    if (!structuredQuery.is_object()) {
        throw InvalidArgument("Invalid value at 'structured_query', " + structuredQuery.dump());
    }
    const json* query = &structuredQuery;
    Query parsed;
    const json from = query->value("from", json());
    if (!from.is_array() || from.size() != 1 || !from[0].is_object() ||
        !from[0].value("collectionId", json()).is_string() ||
        from[0]["collectionId"].get<std::string>().empty()) {
        throw InvalidArgument("Query must have exactly one collection selector in 'from'.");
    }
    parsed.collection = from[0]["collectionId"];
    parsed.allDescendants = from[0].value("allDescendants", false);
    // Requests with startAt or endAt are refused outright rather than ignored.
    for (const char* cursor : {"startAt", "endAt"}) {
        if (query->contains(cursor)) {
            throw InvalidArgument(std::string("Query cursors ('") + cursor +
                                  "') are not supported here.");
        }
    }

    if (const json* where = member(*query, "where")) {
        parsed.filter = parseFilter(*where, "structured_query.where");
    }
    std::vector<Ordering>& orderings = parsed.orderings;
    for (const json& order : query->value("orderBy", json::array())) {
        Ordering ordering;
        ordering.fieldText = fieldPathOf(order.value("field", json()), "structured_query.order_by");
        ordering.field = ordering.fieldText == "__name__" ? std::vector<std::string>{"__name__"}
                                                          : parseFieldPath(ordering.fieldText);
        // Any direction other than "DESCENDING", including a missing one, sorts ascending.
        ordering.descending = order.value("direction", "ASCENDING") == "DESCENDING";
        orderings.push_back(std::move(ordering));
    }
    // Firestore orders by the explicit orderings, then by the inequality fields, then by name.
    std::vector<std::string> inequalities;
    if (parsed.filter) {
        inequalityFields(*parsed.filter, inequalities);
    }
    // Example: `where n < 3` with no orderBy yields n ascending, then __name__ ascending; with
    // orderBy n DESCENDING, n is not added again and __name__ follows descending.
    for (const std::string& text : inequalities) {
        if (std::none_of(orderings.begin(), orderings.end(),
                         [&](const Ordering& o) { return o.fieldText == text; })) {
            orderings.push_back({text, parseFieldPath(text), false});
        }
    }
    if (std::none_of(orderings.begin(), orderings.end(),
                     [](const Ordering& o) { return o.fieldText == "__name__"; })) {
        // The name tiebreak takes the direction of the last ordering, and is ascending when there
        // are none.
        const bool descending = !orderings.empty() && orderings.back().descending;
        orderings.push_back({"__name__", {"__name__"}, descending});
    }
    // Accepts a bare integer or an object holding "value"; a negative or non-integer number
    // throws, and an absent key gives nullopt, so limit stays unset and offset falls back to 0.
    const auto count = [&](const char* key) -> std::optional<std::size_t> {
        const json* value = member(*query, key);
        if (value == nullptr) {
            return std::nullopt;
        }
        const json& number = value->is_object() ? value->value("value", json()) : *value;
        if (!number.is_number_integer() || number.get<std::int64_t>() < 0) {
            throw InvalidArgument(std::string("Invalid value for '") + key + "': " + value->dump());
        }
        return number.get<std::size_t>();
    };
    parsed.limit = count("limit");
    parsed.offset = count("offset").value_or(0);
    if (const json* select = member(*query, "select")) {
        // A select without fields still yields an empty selection, which differs from having no
        // select at all.
        parsed.selection.emplace();
        for (const json& field : select->value("fields", json::array())) {
            parsed.selection->push_back(parseFieldPath(fieldPathOf(field, "select")));
        }
    }
    return parsed;
}

bool inCollection(const Query& query, std::string_view path) {
    const auto segments = splitPath(path);
    // A document path has at least a collection and an id, so shorter paths never match.
    if (segments.size() < 2) {
        return false;
    }
    // allDescendants matches any document whose parent collection id equals query.collection;
    // otherwise only a two-segment path whose first segment is that collection matches. For
    // collection "elements", "canvases/c1/elements/d" matches only with allDescendants.
    return query.allDescendants ? segments[segments.size() - 2] == query.collection
                                : segments.size() == 2 && segments[0] == query.collection;
}

bool matches(const Filter& filter, const std::string& name, const json& fields) {
    if (filter.kind == Filter::Kind::composite) {
        const auto test = [&](const Filter& child) {
            return matches(child, name, fields);
        };
        // OR is true when any child matches and AND when all do; the parse guarantees children is
        // not empty.
        return filter.op == "AND"
                   ? std::all_of(filter.children.begin(), filter.children.end(), test)
                   : std::any_of(filter.children.begin(), filter.children.end(), test);
    }
    const auto found = fieldValue(name, fields, filter.field);
    // A document that lacks the field matches no operator, including IS_NULL, NOT_EQUAL and
    // NOT_IN.
    if (!found) {
        return false;
    }
    const json& value = *found;
    const std::string& op = filter.op;
    if (op == "IS_NULL") {
        return isNull(value);
    }
    if (op == "IS_NAN") {
        return isNaN(value);
    }
    if (op == "IS_NOT_NULL") {
        return !isNull(value);
    }
    if (op == "IS_NOT_NAN") {
        return !isNaN(value);
    }
    const json& operand = filter.value;
    if (op == "EQUAL") {
        return equalValues(value, operand);
    }
    if (op == "NOT_EQUAL") {
        // NOT_EQUAL and NOT_IN also leave out documents whose value is null.
        return !isNull(value) && !equalValues(value, operand);
    }
    if (op == "ARRAY_CONTAINS") {
        const json& elements = arrayValues(value);
        return std::any_of(elements.begin(), elements.end(),
                           [&](const json& element) { return equalValues(element, operand); });
    }
    // The list operators reach this point only after parseFilter has required an arrayValue for
    // them.
    const json& choices = arrayValues(operand);
    const auto among = [&](const json& candidate) {
        return std::any_of(choices.begin(), choices.end(),
                           [&](const json& choice) { return equalValues(candidate, choice); });
    };
    if (op == "IN") {
        return among(value);
    }
    if (op == "NOT_IN") {
        return !isNull(value) && !among(value);
    }
    if (op == "ARRAY_CONTAINS_ANY") {
        const json& elements = arrayValues(value);
        return std::any_of(elements.begin(), elements.end(), among);
    }
    // The range operators compare only within one type, and never NaN.
    if (!sameTypeOrder(value, operand) || isNaN(value) || isNaN(operand)) {
        return false;
    }
    const int order = compareValues(value, operand);
    if (op == "LESS_THAN") {
        return order < 0;
    }
    if (op == "LESS_THAN_OR_EQUAL") {
        return order <= 0;
    }
    if (op == "GREATER_THAN") {
        return order > 0;
    }
    // Only GREATER_THAN_OR_EQUAL reaches here, because parseFilter admits no other operator.
    return order >= 0;  // GREATER_THAN_OR_EQUAL
}

// "__name__" yields the document's full name as a referenceValue, so names are compared like
// references; any other path is looked up in the fields, and nullopt means the field is absent.
std::optional<json> fieldValue(const std::string& name, const json& fields,
                               const std::vector<std::string>& field) {
    if (field.size() == 1 && field[0] == "__name__") {
        return json{{"referenceValue", name}};
    }
    if (const json* value = fieldAt(fields, field)) {
        return *value;
    }
    return std::nullopt;
}

}  // namespace quillory::fakes::firestore
