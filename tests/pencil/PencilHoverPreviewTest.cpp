/*
 * Checks PencilHoverPreview, which turns hover-area JSON, a page width and a hex colour into an
 * optional ring drawn at the pen's hover point. configure stores the areas in CSS pixels together
 * with the scale from page width to view width. move converts a point from view points, finds the
 * area under it and builds or clears the ring. contact and leave hide the ring, and a redraw
 * callback given at construction has run once by the time the first ring appears. The last test
 * drives the same preview through NotebookPencilInput and FakePencilPage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pencil/NotebookPencilInput.h"
#include "pencil/PencilFakes.h"
#include "pencil/PencilHoverPreview.h"

namespace quillory {
namespace {

using json = nlohmann::json;

// Every test's view is 800 × 600 points unless it passes other bounds to move.
constexpr PencilSize kBounds{800, 600};

TEST(PencilHoverPreviewTest, ColoursParseFromTheirHexForms) {
    const std::vector<std::pair<std::string, std::optional<PencilColor>>> cases = {
        {"#000", PencilColor{0, 0, 0, 1}},
        {"#f80", PencilColor{1, 0x88 / 255.0, 0, 1}},
        {"#f80c", PencilColor{1, 0x88 / 255.0, 0, 0xcc / 255.0}},
        {"#FF8800", PencilColor{1, 0x88 / 255.0, 0, 1}},
        {"#11223344", PencilColor{0x11 / 255.0, 0x22 / 255.0, 0x33 / 255.0, 0x44 / 255.0}},
        {"#aBcDeF80", PencilColor{0xab / 255.0, 0xcd / 255.0, 0xef / 255.0, 0x80 / 255.0}},
        {"112233", std::nullopt},
        {"#12345", std::nullopt},
        {"#", std::nullopt},
        {"", std::nullopt},
        {"#12g", std::nullopt},
        {"#+fff", std::nullopt},
        {"#-1234567", std::nullopt},
        {"#1122334455", std::nullopt},
        {" #000", std::nullopt},
    };
    // parseColor wants # followed by exactly 3, 4, 6 or 8 hex digits in either case. Short forms
    // double each digit, so #f80c gives red 1, green 0x88/255, blue 0 and alpha 0xcc/255, and a
    // missing alpha is 1. Signs, spaces and other lengths fail.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(PencilHoverPreview::parseColor(text), expected) << text;
    }
}

TEST(PencilHoverPreviewTest, TheLaterOfOverlappingAreasDecidesAndDiametersAreCapped) {
    PencilHoverPreview preview;
    preview.configure(800, kBounds, json::parse(R"([[0, 0, 400, 400, 10], [200, 200, 600, 600, 30],
                                      [700, 0, 800, 100, 200], [0, 500, 100, 600, 0],
                                      [0, 500, 100, 600]])"),
                      "#336699");
    // Areas are [left, top, right, bottom, diameter]. (300, 300) lies in the first two, and the
    // later one's 30 wins; (750, 50) asks for 200 and gets 85. (50, 550) lies only in the
    // zero-diameter and four-number entries and shows nothing, and (650, 50) is outside every
    // area. At scale 1 the border is 1.5 and the ring is centred on the point.
    const std::vector<std::pair<PencilPoint, std::optional<double>>> cases = {
        {{100, 100}, 10}, {{300, 300}, 30},          {{500, 500}, 30},
        {{750, 50}, 85},  {{50, 550}, std::nullopt}, {{650, 50}, std::nullopt},
    };
    for (const auto& [point, side] : cases) {
        preview.move(point, kBounds);
        if (side) {
            ASSERT_TRUE(preview.ring()) << point.x << "," << point.y;
            EXPECT_EQ(preview.ring()->side, *side);
            EXPECT_EQ(preview.ring()->center, point);
            EXPECT_EQ(preview.ring()->borderWidth, 1.5);
            EXPECT_EQ(preview.ring()->color, *PencilHoverPreview::parseColor("#336699"));
        } else {
            EXPECT_FALSE(preview.ring()) << point.x << "," << point.y;
        }
    }
    // One element of another shape voids the whole list.
    preview.configure(800, kBounds, json::parse(R"([[0, 0, 800, 600, 10], "x"])"), "#000");
    preview.move({100, 100}, kBounds);
    EXPECT_FALSE(preview.ring());
}

TEST(PencilHoverPreviewTest, ZoomedPagesScaleTheRingIntoPoints) {
    PencilHoverPreview preview;
    // 1600 CSS pixels across 800 points: 2 CSS pixels per point.
    preview.configure(1600, kBounds, json::parse("[[100, 100, 300, 300, 20]]"), "#000");
    // With 2 CSS pixels per point, the 20-pixel diameter becomes 10 points and the 1.5 border
    // becomes 0.75.
    preview.move({60, 60}, kBounds);  // CSS (120, 120)
    ASSERT_TRUE(preview.ring());
    EXPECT_EQ(preview.ring()->side, 10);
    EXPECT_EQ(preview.ring()->borderWidth, 0.75);
    preview.move({160, 160}, kBounds);  // CSS (320, 320): outside
    EXPECT_FALSE(preview.ring());
}

TEST(PencilHoverPreviewTest, TheRingHidesWhileTouchingAndComesBackOnTheNextHover) {
    int redraws = 0;
    // The callback counts redraws.
    PencilHoverPreview preview([&] { ++redraws; });
    preview.configure(800, kBounds, json::parse("[[0, 0, 800, 600, 12]]"), "#000");
    preview.move({10, 10}, kBounds);
    ASSERT_TRUE(preview.ring());
    EXPECT_EQ(redraws, 1);
    preview.contact(true);
    EXPECT_FALSE(preview.ring());
    preview.move({20, 20}, kBounds);
    EXPECT_FALSE(preview.ring()) << "no ring while the pen draws";
    preview.contact(false);
    EXPECT_FALSE(preview.ring()) << "nothing until the next hover update";
    preview.move({30, 30}, kBounds);
    EXPECT_TRUE(preview.ring());
    // leave clears the ring at once.
    preview.leave();
    EXPECT_FALSE(preview.ring());
}

TEST(PencilHoverPreviewTest, ConfiguringUpdatesAVisibleRingInPlaceOrHidesIt) {
    PencilHoverPreview preview;
    preview.configure(800, kBounds, json::parse("[[0, 0, 800, 600, 12]]"), "#000");
    preview.move({10, 10}, kBounds);
    // A visible ring is rebuilt at its last point from the new settings, with no move needed.
    preview.configure(800, kBounds, json::parse("[[0, 0, 800, 600, 40]]"), "#fff");
    ASSERT_TRUE(preview.ring());
    EXPECT_EQ(preview.ring()->side, 40);
    EXPECT_EQ(preview.ring()->color, (PencilColor{1, 1, 1, 1}));
    // An invalid colour turns the ring off until a valid one arrives.
    preview.configure(800, kBounds, json::parse("[[0, 0, 800, 600, 40]]"), "white");
    EXPECT_FALSE(preview.ring());
    preview.move({10, 10}, kBounds);
    EXPECT_FALSE(preview.ring());
    preview.configure(800, kBounds, json::parse("[[0, 0, 800, 600, 40]]"), "#fff");
    preview.move({10, 10}, kBounds);
    EXPECT_TRUE(preview.ring());
    // A view whose size no longer matches hides the ring.
    preview.move({10, 10}, PencilSize{900, 600});
    EXPECT_FALSE(preview.ring());
}

TEST(PencilHoverPreviewTest, ThePenInputDrivesTheRingThroughStrokesAndResizes) {
    testing::FakePencilPage page;
    NotebookPencilInput input(page);
    // The body's hoverRegions and hoverColor feed the input's own preview alongside the touch
    // regions.
    input.updateRegions({{"width", 800},
                         {"height", 600},
                         {"regions", {{0, 0, 800, 600}}},
                         {"hoverRegions", {{0, 0, 800, 600, 8}}},
                         {"hoverColor", "#123"}});
    input.hover({5, 5});
    EXPECT_TRUE(input.hoverPreview().ring());
    // began marks contact, so the ring hides and hover during the stroke shows nothing; after
    // ended, the next hover brings it back.
    input.began({5, 5, 0.5, 0});
    EXPECT_FALSE(input.hoverPreview().ring());
    input.hover({6, 6});
    EXPECT_FALSE(input.hoverPreview().ring());
    input.ended({6, 6, 0.5, 1});
    input.hover({7, 7});
    EXPECT_TRUE(input.hoverPreview().ring());
    // A view width that no longer matches the configured 800 hides the ring on the next hover.
    page.bounds = PencilSize{640, 600};
    input.hover({7, 7});
    EXPECT_FALSE(input.hoverPreview().ring());
    page.bounds = PencilSize{800, 600};
    input.hover({7, 7});
    // hoverEnded clears the ring.
    input.hoverEnded();
    EXPECT_FALSE(input.hoverPreview().ring());
}

}  // namespace
}  // namespace quillory
