// The bridge's line input: splitting a byte stream into lines, and the fast JSON reader that
// must give nlohmann's tree for every line it takes and leave every other line to nlohmann.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/BridgeLines.h"
#include "app/LineJson.h"
#include "app/LineReader.h"
#include "app/NotebookBridge.h"
#include "app/WindowPort.h"

namespace {

using nlohmann::json;
using quillory::LineJson;
using quillory::LineReader;

std::string padded(std::string_view text) {
    std::string line(text);
    LineJson::pad(line);
    return line;
}

// Lines where the two parsers could plausibly disagree on the tree.
TEST(LineJson, TakenLinesGiveNlohmannsTree) {
    const std::vector<std::string> lines = {
        R"({"seq":1,"request":{"op":"load","scope":"guest"}})",
        R"({"n":[0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615]})",
        R"({"f":[0.5,-0.0,1e2,1E-2,2.2250738585072014e-308,1.7976931348623157e308,0.1]})",
        R"({"a":1,"a":2,"b":{"a":3},"":4})",  // the last of a repeated key wins
        R"({"s":"\u00e9\ud83d\ude00\n\t\"\\\/","t":"Tiếng Việt"})",
        R"(  {"x":[true,false,null,[],{}]}  )",
        R"({"data":")" + std::string(3 << 20, 'Q') + R"("})",
    };
    LineJson reader(512);
    for (const auto& text : lines) {
        const auto fast = reader.read(padded(text));
        ASSERT_TRUE(fast.has_value()) << text.substr(0, 80);
        const json slow = json::parse(text);
        EXPECT_EQ(*fast, slow) << text.substr(0, 80);
        EXPECT_EQ(fast->dump(), slow.dump()) << text.substr(0, 80);
    }
}

TEST(LineJson, LeavesWhatItWillNotTakeToNlohmann) {
    // An object nesting `depth` levels.
    const auto nested = [](std::size_t depth) {
        return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    const std::vector<std::string> lines = {
        "",
        "not json",
        R"({"a":1)",
        R"({"a":1} x)",
        R"({"a":1}{})",
        R"({"a":123456789012345678901234})",  // nlohmann reads it as a double
        R"({"a":-9223372036854775809})",
        R"({"a":1e400})",
        R"({"s":"\ud800"})",
        "{\"s\":\"\xed\xa0\x80\"}",
        "{\"s\":\"\x01\"}",
        "{\"s\":\"x\xff\"}",
        "[1,2]",
        "17",         // not objects: refused by the line protocol anyway
        nested(513),  // deeper than the limit: refused by the line protocol
    };
    LineJson reader(512);
    for (const auto& text : lines) {
        EXPECT_FALSE(reader.read(padded(text)).has_value()) << text.substr(0, 80);
    }
    // Still usable after refusals, and nesting up to the limit is taken.
    EXPECT_TRUE(reader.read(padded(nested(512))).has_value());
}

std::vector<std::string> readAll(const std::string& input, std::size_t blockSize) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t wrote = ::write(fds[1], input.data() + done, input.size() - done);
            if (wrote <= 0)
                break;
            done += static_cast<std::size_t>(wrote);
        }
        ::close(fds[1]);
    });
    LineReader reader(fds[0], blockSize);
    std::vector<std::string> lines;
    while (auto line = reader.next()) {
        EXPECT_GE(line->capacity(), line->size() + LineJson::padding);
        lines.push_back(std::move(*line));
    }
    writer.join();
    ::close(fds[0]);
    return lines;
}

TEST(LineReader, SplitsLinesAcrossBlocks) {
    const std::string big(100'000, 'b');
    struct Case {
        std::string input;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"\n", {""}},
        {"one", {"one"}},
        {"one\ntwo\n", {"one", "two"}},
        {"one\n\n\nfour", {"one", "", "", "four"}},
        {"crlf\r\nkept\r\n", {"crlf\r", "kept\r"}},
        {big + "\n" + big, {big, big}},
    };
    for (const std::size_t blockSize : {1u, 3u, 4096u, 1u << 20}) {
        for (const auto& c : cases) {
            EXPECT_EQ(readAll(c.input, blockSize), c.lines)
                << "block " << blockSize << ", input of " << c.input.size() << " bytes";
        }
    }
}

class NoWindow final : public quillory::WindowPort {
  public:
    bool hasWindow() const override { return false; }
    bool hasRootController() const override { return false; }
    bool presentsSomething() const override { return false; }
    bool hasPencilInput() const override { return false; }
};

// Output lines carry each value exactly as nlohmann's compact dump writes it (replacement
// characters for bad UTF-8), whether a string is copied whole or escaped.
TEST(BridgeLines, WriteValuesAsNlohmannsCompactDump) {
    quillory::NotebookBridge bridge(std::make_shared<NoWindow>(),
                                    quillory::BridgeServices::unserved());
    std::string written;
    quillory::BridgeLines lines(bridge, [&](std::span<const std::string_view> line) {
                                    written = quillory::BridgeLines::joined(line);
                                },
                                "file:///opt/quillory/Web/index.html");
    const std::string plain64 = std::string(64, 'A') + "+/=";
    const std::vector<json> values = {
        "", "plain", "data:audio/mp4;base64," + plain64, std::string("seven\\"),
        std::string("path\\to\\file"), std::string(70000, 'Q'),
        {{"long", std::string(65536, 'b')}, {"short", "s"}},
        "eight b\"", "nine byte\"", std::string("tab\there"), std::string("\x7f del"),
        std::string(1, '\x1f'), "Việt Nam", std::string("bad \xff\xfe utf-8"),
        std::string(15, 'x') + "\n", 0, -7, 1.5, -0.0, 1e300, 18446744073709551615ULL,
        true, false, nullptr, json::array(), json::object(),
        {{"data", plain64}, {"duration", 3.25}}, {{"k\"ey", {1, "two", {{"x", nullptr}}}}},
        json::array({"a", json::array({"b\\c"}), json::object({{"Đ", "đ"}})}),
    };
    for (const json& value : values) {
        lines.dispatchEvent("e", value);
        const std::string expected =
            "{\"event\":\"e\",\"detail\":" +
            value.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
        EXPECT_EQ(written, value.is_null() ? std::string("{\"event\":\"e\"}") : expected)
            << value.dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

}  // namespace
