#include "app/BridgeReply.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/Executors.h"
#include "core/HostError.h"

namespace quillory {
namespace {

// Runs the default main context until `done` holds (bounded, so a lost reply fails the test).
template <typename Predicate>
void runLoopUntil(Predicate done) {
    for (int i = 0; i < 100000 && !done(); ++i) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

class BridgeReplyTest : public ::testing::Test {
protected:
    void SetUp() override { MainThread::claim(); }
    std::vector<BridgeOutcome> outcomes;
    BridgeReply::Sink sink() {
        return [this](BridgeOutcome outcome) { outcomes.push_back(std::move(outcome)); };
    }
};

TEST_F(BridgeReplyTest, FirstAnswerWinsAndLaterOnesAreNeverSent) {
    BridgeReply reply(sink());
    BridgeReply copy = reply;
    reply.resolve(true);
    copy.reject("late");
    reply.resolve(false);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, true);
    EXPECT_FALSE(outcomes[0].error);
}

TEST_F(BridgeReplyTest, DroppedUnansweredRequestIsRejectedOnce) {
    { BridgeReply reply(sink()); }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].error, BridgeReply::kUnanswered);
}

TEST_F(BridgeReplyTest, AnswerFromWorkerIsDeliveredOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::thread::id deliveredOn;
    BridgeReply reply([&](BridgeOutcome outcome) {
        deliveredOn = std::this_thread::get_id();
        outcomes.push_back(std::move(outcome));
    });
    std::thread worker([reply] { reply.answer([]() -> nlohmann::json { throw accountIssue("M"); }); });
    worker.join();
    EXPECT_TRUE(outcomes.empty()) << "a worker must not call the sink itself";
    runLoopUntil([&] { return !outcomes.empty(); });
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(deliveredOn, mainThread);
    EXPECT_EQ(outcomes[0].error, "M") << "an error made with message M replies exactly M";
}

TEST_F(BridgeReplyTest, ConcurrentAnswersSettleExactlyOnce) {
    BridgeReply reply(sink());
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([reply, i] { reply.resolve(i); });
    }
    for (auto& racer : racers) {
        racer.join();
    }
    runLoopUntil([&] { return !outcomes.empty(); });
    // Let any stray second delivery surface before counting.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(BridgeReplyTest, PlatformExceptionsKeepTheirOwnWording) {
    const auto outcome = BridgeOutcome::of([]() -> nlohmann::json {
        return nlohmann::json::parse("{", nullptr, true);
    });
    ASSERT_TRUE(outcome.error);
    EXPECT_NE(outcome.error->find("parse error"), std::string::npos);
}

}  // namespace
}  // namespace quillory
