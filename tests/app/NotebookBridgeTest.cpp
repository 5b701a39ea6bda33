#include "app/NotebookBridge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "app/DailyFolderOperation.h"
#include "app/VirtualWindow.h"
#include "app/WindowPort.h"
#include "core/Executors.h"
#include "core/HostError.h"

namespace quillory {
namespace {

class Window : public WindowPort {
public:
    bool hasWindow() const override { return true; }
    bool hasRootController() const override { return true; }
    bool presentsSomething() const override { return false; }
    bool hasPencilInput() const override { return true; }
};

// A gate a service waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        wake_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
};

class NotebookBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { MainThread::claim(); }

    void send(NotebookBridge& bridge, int id, nlohmann::json body) {
        bridge.receive(FrameInfo{true, "file:///w/index.html"}, std::move(body),
                       BridgeReply([this, id](BridgeOutcome o) { outcomes[id] = std::move(o); }));
    }

    void runUntilAnswered(int id) {
        for (int i = 0; i < 1000000 && !outcomes.contains(id); ++i) {
            g_main_context_iteration(nullptr, TRUE);
        }
        ASSERT_TRUE(outcomes.contains(id)) << "request " << id << " was never answered";
    }

    std::map<int, BridgeOutcome> outcomes;
};

TEST_F(NotebookBridgeTest, OneGoogleSheetAtATime) {
    Gate gate;
    BridgeServices services = BridgeServices::unserved();
    services.googleSheet = [&](const std::string& op, const nlohmann::json&,
                               const std::shared_ptr<WebAuthSheet>&) -> nlohmann::json {
        gate.pass();
        return op;
    };
    NotebookBridge bridge(std::make_shared<Window>(), services);

    send(bridge, 1, {{"op", "driveConnect"}, {"scope", "u"}});
    send(bridge, 2, {{"op", "driveConnect"}, {"scope", "u"}});
    send(bridge, 3, {{"op", "accountGoogle"}});
    runUntilAnswered(2);
    runUntilAnswered(3);
    EXPECT_EQ(outcomes[2].error, "Một cửa sổ Google đang mở.");
    EXPECT_EQ(outcomes[3].error, "Một cửa sổ Google đang mở.");
    EXPECT_FALSE(outcomes.contains(1));

    gate.open();
    runUntilAnswered(1);
    EXPECT_EQ(outcomes[1].result, "driveConnect");
    send(bridge, 4, {{"op", "sharedConnect"}});
    runUntilAnswered(4);
    EXPECT_EQ(outcomes[4].result, "sharedConnect") << "the sheet is free once the reply is sent";
}

TEST_F(NotebookBridgeTest, FailedSheetStepReleasesTheSheetToo) {
    BridgeServices services = BridgeServices::unserved();
    services.googleSheet = [](const std::string&, const nlohmann::json&,
                              const std::shared_ptr<WebAuthSheet>&) -> nlohmann::json {
        throw accountIssue("Lần xác thực đã thay đổi.");
    };
    NotebookBridge bridge(std::make_shared<Window>(), services);
    send(bridge, 1, {{"op", "accountGoogle"}});
    runUntilAnswered(1);
    EXPECT_EQ(outcomes[1].error, "Lần xác thực đã thay đổi.");
    send(bridge, 2, {{"op", "accountGoogle"}});
    runUntilAnswered(2);
    EXPECT_EQ(outcomes[2].error, "Lần xác thực đã thay đổi.");
}

TEST_F(NotebookBridgeTest, AccountCancelAnswersWithTheAccountServiceThenCancelsTheSheet) {
    Gate gate;
    int cancelled = 0;
    // The window's sheet: cancelling it lets the waiting flow end.
    class Sheet final : public WebAuthSheet {
      public:
        explicit Sheet(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}
        bool open(const std::string&, const SheetStop&,
                  std::function<void(WebAuthOutcome)>) override {
            return false;
        }
        void cancel() override { onCancel_(); }

      private:
        std::function<void()> onCancel_;
    };
    class SheetWindow final : public Window {
      public:
        explicit SheetWindow(std::shared_ptr<WebAuthSheet> sheet) : sheet_(std::move(sheet)) {}
        std::shared_ptr<WebAuthSheet> authSheet() override { return sheet_; }

      private:
        std::shared_ptr<WebAuthSheet> sheet_;
    };
    const auto sheet = std::make_shared<Sheet>([&] {
        ++cancelled;
        gate.open();
    });
    BridgeServices services = BridgeServices::unserved();
    services.googleSheet = [&](const std::string&, const nlohmann::json&,
                               const std::shared_ptr<WebAuthSheet>& given) -> nlohmann::json {
        EXPECT_EQ(given, sheet);
        gate.pass();
        throw accountIssue("Đã hủy.");
    };
    services.account = [](const std::string& op, const nlohmann::json&) -> nlohmann::json {
        return op == "accountCancel";
    };
    NotebookBridge bridge(std::make_shared<SheetWindow>(sheet), services);

    send(bridge, 1, {{"op", "accountGoogle"}});
    send(bridge, 2, {{"op", "accountCancel"}});
    runUntilAnswered(2);
    EXPECT_EQ(outcomes[2].result, true);
    EXPECT_EQ(cancelled, 1);
    runUntilAnswered(1);
    EXPECT_EQ(outcomes[1].error, "Đã hủy.");

    send(bridge, 3, {{"op", "accountCancel"}});
    runUntilAnswered(3);
    EXPECT_EQ(cancelled, 1) << "no sheet open, nothing to cancel";
}

// The Microsoft flows get a new sheet of the window for Microsoft, and the window's Google-sheet
// holder for a Google proof: shared with the Google flows, released by the flow, closed by
// "accountCancel" while held.
TEST_F(NotebookBridgeTest, MicrosoftFlowsShareTheGoogleSheetHolder) {
    class Sheet final : public WebAuthSheet {
      public:
        bool open(const std::string&, const SheetStop&,
                  std::function<void(WebAuthOutcome)>) override {
            return false;
        }
        void cancel() override { ++cancelled; }
        int cancelled = 0;
    };
    class SheetWindow final : public Window {
      public:
        std::shared_ptr<WebAuthSheet> authSheet() override {
            made.push_back(std::make_shared<Sheet>());
            return made.back();
        }
        std::vector<std::shared_ptr<Sheet>> made;
    };
    Gate googleGate;
    Gate proofGate;
    std::atomic<bool> proofHeld{false};
    BridgeServices services = BridgeServices::unserved();
    services.googleSheet = [&](const std::string&, const nlohmann::json&,
                               const std::shared_ptr<WebAuthSheet>&) -> nlohmann::json {
        googleGate.pass();
        return "google";
    };
    services.microsoftSheet = [&](const std::string& op, const nlohmann::json&,
                                  const MicrosoftSheets& sheets) -> nlohmann::json {
        if (op != "accountLinkMicrosoft") {
            return sheets.sheet() != nullptr;
        }
        const auto held = sheets.holdGoogleSheet();
        if (!held) {
            throw accountIssue("Một cửa sổ Google đang mở.");
        }
        proofHeld = true;
        proofGate.pass();
        sheets.releaseGoogleSheet();
        return *held != nullptr;
    };
    services.account = [](const std::string& op, const nlohmann::json&) -> nlohmann::json {
        return op;
    };
    const auto window = std::make_shared<SheetWindow>();
    NotebookBridge bridge(window, services);

    // A Google flow holds the sheet: the proof cannot have it.
    send(bridge, 1, {{"op", "accountGoogle"}});
    send(bridge, 2, {{"op", "accountLinkMicrosoft"}, {"scope", "u"}});
    runUntilAnswered(2);
    EXPECT_EQ(outcomes[2].error, "Một cửa sổ Google đang mở.");
    googleGate.open();
    runUntilAnswered(1);

    // A Microsoft sign-in gets a sheet of its own.
    send(bridge, 3, {{"op", "accountMicrosoft"}});
    runUntilAnswered(3);
    EXPECT_EQ(outcomes[3].result, true);

    // The proof holds the Google sheet: Google flows wait their turn, "accountCancel" closes it.
    send(bridge, 4, {{"op", "accountLinkMicrosoft"}, {"scope", "u"}});
    while (!proofHeld) {
        g_main_context_iteration(nullptr, FALSE);
    }
    send(bridge, 5, {{"op", "driveConnect"}, {"scope", "u"}});
    runUntilAnswered(5);
    EXPECT_EQ(outcomes[5].error, "Một cửa sổ Google đang mở.");
    send(bridge, 6, {{"op", "accountCancel"}});
    runUntilAnswered(6);
    EXPECT_EQ(window->made.back()->cancelled, 1);
    proofGate.open();
    runUntilAnswered(4);
    EXPECT_EQ(outcomes[4].result, true);

    // Given back: the next Google flow is accepted.
    send(bridge, 7, {{"op", "sharedConnect"}});
    runUntilAnswered(7);
    EXPECT_EQ(outcomes[7].result, "google");
}

TEST_F(NotebookBridgeTest, FilesQueueRepliesComeBackInRequestOrder) {
    NotebookBridge bridge(std::make_shared<Window>(), BridgeServices::unserved());
    std::vector<int> order;
    for (int id = 0; id < 50; ++id) {
        bridge.receive(FrameInfo{true, "file:///w/index.html"}, {{"op", "load"}},
                       BridgeReply([&order, id](BridgeOutcome) { order.push_back(id); }));
    }
    for (int i = 0; i < 1000000 && order.size() < 50; ++i) {
        g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(NotebookBridgeTest, OneFolderPickerAtATimePerWindow) {
    BridgeServices services = BridgeServices::unserved();
    addDailyFolderOperation(services);
    NotebookBridge bridge(std::make_shared<VirtualWindow>(VirtualWindow::fromJson(
                              nlohmann::json{{"folders", {nullptr, nullptr}}})),
                          std::move(services));
    const nlohmann::json pick = {{"op", "dailyFolder"}, {"scope", "guest"}};
    send(bridge, 1, pick);
    send(bridge, 2, pick);  // while the first picker is open
    ASSERT_TRUE(outcomes.contains(2));
    EXPECT_EQ(outcomes[2].error, "Một cửa sổ khác đang mở.");
    runUntilAnswered(1);
    EXPECT_EQ(outcomes[1].result, false) << "cancelled";
    // Closed again: the next pick is shown.
    send(bridge, 3, pick);
    runUntilAnswered(3);
    EXPECT_EQ(outcomes[3].result, false);
    EXPECT_FALSE(outcomes[3].error);
}

}  // namespace
}  // namespace quillory
