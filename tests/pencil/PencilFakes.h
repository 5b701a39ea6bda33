#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pencil/NotebookPencilInput.h"

namespace quillory::testing {

// A web view whose size the test sets and whose page completes each batch when told to.
class FakePencilPage final : public PencilPage {
  public:
    std::optional<PencilSize> bounds = PencilSize{800, 600};

    std::optional<PencilSize> viewBounds() const override { return bounds; }
    void deliver(std::vector<PencilPacket> packets, std::function<void()> done) override {
        batches.push_back(std::move(packets));
        completions.push_back(std::move(done));
    }

    // Completes the oldest batch still in flight, as the page's script call returning would.
    void completeNext() {
        auto done = std::move(completions.at(completed++));
        done();
    }
    std::size_t inFlight() const { return completions.size() - completed; }

    std::vector<std::vector<PencilPacket>> batches;
    std::vector<std::function<void()>> completions;
    std::size_t completed = 0;
};

}  // namespace quillory::testing
