#pragma once

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace quillory {

// Geometry of pen input in the web view's coordinates: points (GTK logical pixels) with the
// origin at the view's top left, or CSS pixels where a name says so.
struct PencilSize {
    double width = 0;
    double height = 0;
    bool operator==(const PencilSize&) const = default;
};

struct PencilPoint {
    double x = 0;
    double y = 0;
    bool operator==(const PencilPoint&) const = default;
};

struct PencilRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PencilRect&) const = default;

    bool empty() const { return !(width > 0) || !(height > 0); }
    // Half-open: the left and top edges belong to the rectangle, the right and bottom ones do not.
    bool contains(PencilPoint point) const {
        return !empty() && point.x >= x && point.x < x + width && point.y >= y &&
               point.y < y + height;
    }
    // The common part of both; an empty rectangle when they do not overlap.
    PencilRect intersection(const PencilRect& other) const {
        const double left = std::max(x, other.x);
        const double top = std::max(y, other.y);
        const double right = std::min(x + width, other.x + other.width);
        const double bottom = std::min(y + height, other.y + other.height);
        if (!(right > left) || !(bottom > top)) {
            return {};
        }
        return {left, top, right - left, bottom - top};
    }
};

namespace pencil {

// A JSON number that is finite (booleans are not numbers here).
inline std::optional<double> finiteNumber(const nlohmann::json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

// `value` read as an array of arrays of numbers, each inner array as it was (any length); none
// when it has another shape.
inline std::optional<std::vector<std::vector<double>>> numberRows(const nlohmann::json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_array()) {
            return std::nullopt;
        }
        std::vector<double>& row = rows.emplace_back();
        row.reserve(element.size());
        for (const auto& item : element) {
            if (!item.is_number()) {
                return std::nullopt;
            }
            row.push_back(item.get<double>());
        }
    }
    return rows;
}

// Left, top, right, bottom as a rectangle, when all four are finite and it has an area.
inline std::optional<PencilRect> edgesRect(const std::vector<double>& row) {
    if (row.size() < 4 ||
        !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); })) {
        return std::nullopt;
    }
    if (!(row[2] > row[0]) || !(row[3] > row[1])) {
        return std::nullopt;
    }
    return PencilRect{row[0], row[1], row[2] - row[0], row[3] - row[1]};
}

}  // namespace pencil

}  // namespace quillory
