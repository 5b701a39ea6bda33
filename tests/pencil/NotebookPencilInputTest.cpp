/*
 * Drives NotebookPencilInput through FakePencilPage, which stores each delivered batch with its
 * completion so a test chooses when the page finishes. updateRegions takes a JSON body of page
 * width, height and corner-form rectangles and keeps them as clipped rectangles in CSS pixels.
 * began then owns the canvas contact only for a point that, scaled from view points to CSS pixels,
 * falls inside one of them. Every stroke phase still becomes a packet; packets wait while a batch
 * is in flight and go out together when it completes. forwardPencilTap is checked separately,
 * through a page port that records dispatched events.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/WindowPort.h"
#include "pencil/NotebookPencilInput.h"
#include "pencil/PencilFakes.h"
#include "pencil/PencilTap.h"

namespace quillory {
namespace {

using json = nlohmann::json;
using testing::FakePencilPage;

// Fields go in the order x, y, pressure, time; pressure 0.4 and time 1000 are the defaults when a
// test leaves them out.
PencilSample at(double x, double y, std::optional<double> pressure = 0.4, double time = 1000) {
    return {x, y, pressure, time};
}

// Collects each packet's phase in delivery order so a whole batch can be compared with one vector.
std::vector<std::string> phasesOf(const std::vector<PencilPacket>& batch) {
    std::vector<std::string> phases;
    for (const auto& packet : batch) {
        phases.emplace_back(packet.phase);
    }
    return phases;
}

// A page 800 CSS pixels wide in a view of 800 × 600 points unless a test says otherwise.
json regionsBody(const json& regions, double width = 800, double height = 600) {
    return {{"width", width}, {"height", height}, {"regions", regions}};
}

TEST(NotebookPencilInputTest, RegionsAreClippedToThePageAndBadElementsSkipped) {
    FakePencilPage page;
    NotebookPencilInput input(page);
    // Input rectangles are [left, top, right, bottom] and come back as {x, y, width, height}
    // clipped to the 800 × 600 page: [-50, 0, 20, 20] becomes {0, 0, 20, 20}, [700, 500, 900, 700]
    // becomes {700, 500, 100, 100}, and [1, 2, 3.5, 4.25] keeps its fractions as {1, 2, 2.5,
    // 2.25}. Inverted, zero-width, wholly outside and wrong-length entries drop out without
    // voiding the rest.
    input.updateRegions(regionsBody(json::parse(R"([
        [10, 10, 5, 20],
        [-50, 0, 20, 20],
        [700, 500, 900, 700],
        [900, 0, 1000, 10],
        [0, 0, 10],
        [0, 0, 10, 10, 5],
        [30, 30, 30, 40],
        [1, 2, 3.5, 4.25]
    ])")));
    EXPECT_EQ(input.regions(),
              (std::vector<PencilRect>{{0, 0, 20, 20}, {700, 500, 100, 100}, {1, 2, 2.5, 2.25}}));
}

TEST(NotebookPencilInputTest, InvalidBodiesEmptyTheRegionsAndHideTheRing) {
    const json good = {{"width", 800},
                       {"height", 600},
                       {"regions", {{0, 0, 800, 600}}},
                       {"hoverRegions", {{0, 0, 800, 600, 10}}},
                       {"hoverColor", "#000"}};
    // Each change breaks one field of an otherwise valid body; a null value here means the key is
    // erased, not set to JSON null.
    const std::vector<std::pair<std::string, json>> changes = {
        {"width", nullptr},
        {"width", 0},
        {"width", -3},
        {"width", "800"},
        {"height", nullptr},
        {"height", false},
        {"regions", nullptr},
        {"regions", "all"},
        {"regions", {1, 2, 3, 4}},
        {"regions", {{0, 0, "10", 10}}},
    };
    for (const auto& [key, value] : changes) {
        FakePencilPage page;
        NotebookPencilInput input(page);
        input.updateRegions(good);
        // The ring is shown first, so the checks below prove that the bad body hides it rather
        // than that it never appeared.
        input.hover({100, 100});
        ASSERT_TRUE(input.hoverPreview().ring());
        json body = good;
        if (value.is_null()) {
            body.erase(key);
        } else {
            body[key] = value;
        }
        input.updateRegions(body);
        EXPECT_TRUE(input.regions().empty()) << key << " = " << value;
        EXPECT_FALSE(input.hoverPreview().ring()) << key << " = " << value;
        EXPECT_FALSE(input.began(at(100, 100))) << key << " = " << value;
    }
    // Not even an object, and a window without its view.
    FakePencilPage page;
    NotebookPencilInput input(page);
    // A top-level array instead of an object gives no regions.
    input.updateRegions(json::array());
    EXPECT_TRUE(input.regions().empty());
    // With no view bounds the points-to-CSS scale cannot be worked out, so even the valid body
    // yields no regions.
    page.bounds.reset();
    input.updateRegions(good);
    EXPECT_TRUE(input.regions().empty());
}

TEST(NotebookPencilInputTest, AStrokeOwnsTheContactOnlyWhenItBeginsInsideARegion) {
    FakePencilPage page;
    NotebookPencilInput input(page);
    EXPECT_FALSE(input.began(at(10, 10))) << "no regions yet";
    // A page 1600 CSS pixels wide in 800 points: 2 CSS pixels per point.
    input.updateRegions(regionsBody({{100, 100, 200, 200}}, 1600, 1200));
    EXPECT_TRUE(input.began(at(60, 60)));  // CSS (120, 120)
    EXPECT_TRUE(input.ownsCanvasContact());
    // reset drops ownership of the current contact but keeps the regions, as the next began calls
    // show.
    input.reset();
    EXPECT_FALSE(input.ownsCanvasContact());
    EXPECT_FALSE(input.began(at(120, 120)));  // CSS (240, 240): outside
    EXPECT_TRUE(input.began(at(50, 50)));     // the left and top edges belong to the region
    EXPECT_FALSE(input.began(at(100, 60)));   // the right edge does not

    // After a resize, nothing owns the canvas until the page sends its regions again.
    page.bounds = PencilSize{1000, 600};
    // The stored regions were scaled for an 800-point view; at 1000 points they no longer match,
    // so began refuses until a fresh body arrives, after which the scale is 1 and (150, 150) lies
    // inside.
    EXPECT_FALSE(input.began(at(60, 60)));
    input.updateRegions(regionsBody({{100, 100, 200, 200}}, 1000, 600));
    EXPECT_TRUE(input.began(at(150, 150)));
}

TEST(NotebookPencilInputTest, StrokesStreamPacketsWithGrowingIdsAndTheViewSize) {
    FakePencilPage page;
    NotebookPencilInput input(page);
    // A stroke outside every region still reaches the page.
    input.began(at(5, 6, 0.25, 1000.5));
    page.completeNext();
    const PencilSample moves[] = {at(7, 8, 0.5, 1008), at(9, 10, 0.75, 1016)};
    input.moved(moves);
    page.completeNext();
    input.ended(at(9, 10, 0.1, 1020));
    page.completeNext();
    // A new began starts stroke 2; up and cancel reuse the id of the stroke they close, and
    // stroke() reports the latest id.
    input.began(at(1, 1));
    page.completeNext();
    input.cancelled(at(2, 2));
    page.completeNext();

    ASSERT_EQ(page.batches.size(), 5u);
    const json first = page.batches[0].at(0).toJson();
    EXPECT_EQ(first, json::parse(R"({"phase": "down", "id": 1, "width": 800.0, "height": 600.0,
                                     "samples": [[5.0, 6.0, 0.25, 1000.5]]})"));
    EXPECT_EQ(page.batches[1].at(0).toJson()["samples"],
              json::parse("[[7.0, 8.0, 0.5, 1008.0], [9.0, 10.0, 0.75, 1016.0]]"));
    EXPECT_EQ(page.batches[2].at(0).phase, std::string("up"));
    EXPECT_EQ(page.batches[2].at(0).id, 1);
    EXPECT_EQ(page.batches[3].at(0).id, 2);
    EXPECT_EQ(page.batches[4].at(0).phase, std::string("cancel"));
    EXPECT_EQ(page.batches[4].at(0).id, 2);
    EXPECT_EQ(input.stroke(), 2);
}

TEST(NotebookPencilInputTest, PressureIsCappedAndDefaultsToOneHalfWithoutForceData) {
    // pencilPressure treats a missing, zero or negative reading as 0.5 and caps anything above 1,
    // so 1.7 gives 1.0 while 0.3 passes through.
    const std::vector<std::pair<std::optional<double>, double>> cases = {
        {std::nullopt, 0.5}, {0.0, 0.5}, {-0.2, 0.5}, {0.3, 0.3}, {1.0, 1.0}, {1.7, 1.0},
    };
    for (const auto& [reported, expected] : cases) {
        // -99 only labels the missing case in the failure message.
        EXPECT_EQ(pencilPressure(reported), expected) << reported.value_or(-99);
    }
    FakePencilPage page;
    NotebookPencilInput input(page);
    input.began(at(1, 1, std::nullopt));
    const PencilSample moves[] = {at(2, 2, std::nullopt), at(3, 3, std::nullopt)};
    input.moved(moves);
    // Completing the down batch sends the two moves as a second batch; every sample in both
    // carries 0.5 at index 2, the pressure slot.
    page.completeNext();
    for (const auto& batch : page.batches) {
        for (const auto& packet : batch) {
            for (const auto& sample : packet.samples) {
                EXPECT_EQ(sample[2], 0.5);
            }
        }
    }
}

TEST(NotebookPencilInputTest, PacketsMadeDuringADeliveryGoOutTogetherInOrder) {
    FakePencilPage page;
    NotebookPencilInput input(page);
    input.began(at(0, 0));
    // began delivers at once because nothing is in flight yet.
    ASSERT_EQ(page.inFlight(), 1u);
    // These moves arrive while the down batch is unanswered, so they are held back.
    for (int i = 1; i <= 3; ++i) {
        const PencilSample move = at(i, i, 0.5, 1000 + i);
        input.moved(std::span(&move, 1));
    }
    EXPECT_EQ(page.batches.size(), 1u) << "one batch in flight at a time";
    // Completing the down batch releases all three moves as one batch, in the order they were
    // made, so sample x equals i + 1.
    page.completeNext();
    ASSERT_EQ(page.batches.size(), 2u);
    EXPECT_EQ(phasesOf(page.batches[1]), (std::vector<std::string>{"move", "move", "move"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(page.batches[1][static_cast<std::size_t>(i)].samples.at(0)[0], i + 1);
    }
    // ended waits behind the move batch; the first completion sends it and the second finds
    // nothing queued, leaving three batches and none in flight.
    input.ended(at(3, 3));
    page.completeNext();
    page.completeNext();
    EXPECT_EQ(page.batches.size(), 3u);
    EXPECT_EQ(page.inFlight(), 0u);
    page.completed = page.completions.size();
    // Nothing waits: a completion sends nothing new.
    input.flush();
    EXPECT_EQ(page.batches.size(), 3u);
}

TEST(NotebookPencilInputTest, PacketsForAViewWithoutSizeAreDroppedAndLateCompletionsAreHarmless) {
    FakePencilPage page;
    {
        NotebookPencilInput input(page);
        // A zero width, then no bounds at all, make began and ended produce no packets.
        page.bounds = PencilSize{0, 600};
        input.began(at(1, 1));
        page.bounds.reset();
        input.ended(at(1, 1));
        EXPECT_TRUE(page.batches.empty());
        page.bounds = PencilSize{800, 600};
        input.began(at(1, 1));
        // This batch is still in flight when input is destroyed at the end of the scope.
        EXPECT_EQ(page.inFlight(), 1u);
    }
    // The input is gone; the page finishing its batch must not reach it.
    page.completeNext();
    EXPECT_EQ(page.batches.size(), 1u);
}

// A page port that records the window events it is asked to dispatch.
class RecordingPage final : public PagePort {
  public:
    void dispatchEvent(const std::string& name, const json& detail) override {
        // Each event is stored as {name, detail}, so a test can compare it with a single JSON
        // value.
        events.push_back({{"name", name}, {"detail", detail}});
    }
    std::vector<json> events;
};

TEST(PencilTapTest, ThePreferredActionIsRelayedUnlessIgnored) {
    // A null preference falls back to eraser, and only the exact lowercase action names are
    // relayed, as a quillorypenciltap event with the action in its detail. ignore, other casing,
    // an empty string, a number or an object dispatch nothing.
    const std::vector<std::pair<json, std::optional<std::string>>> cases = {
        {nullptr, "eraser"},      {"eraser", "eraser"},           {"previous", "previous"},
        {"palette", "palette"},   {"attributes", "attributes"},   {"context", "context"},
        {"ignore", std::nullopt}, {"Eraser", std::nullopt},       {"", std::nullopt},
        {3, std::nullopt},        {json::object(), std::nullopt},
    };
    for (const auto& [preference, expected] : cases) {
        RecordingPage page;
        forwardPencilTap(page, preference);
        if (expected) {
            ASSERT_EQ(page.events.size(), 1u) << preference;
            EXPECT_EQ(page.events[0],
                      json({{"name", "quillorypenciltap"}, {"detail", {{"action", *expected}}}}));
        } else {
            EXPECT_TRUE(page.events.empty()) << preference;
        }
    }
}

}  // namespace
}  // namespace quillory
