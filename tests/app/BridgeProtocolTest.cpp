// Drives quillory-bridge end to end: request lines in, reply lines out.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The result of one whole run of the program: exit code, each standard-output line parsed as JSON,
// and the standard-error text.
struct BridgeRun {
    int exitCode = -1;
    std::vector<json> lines;  // every output line, parsed
    std::string errorOutput;

    // The one reply for `seq`; fails the test when there are none or several.
    json reply(const json& seq) const {
        // Collects every output line whose seq equals the given JSON value. The first match is
        // returned even after a count other than one has been recorded as a failure.
        std::vector<json> found;
        for (const auto& line : lines) {
            if (line.contains("seq") && line["seq"] == seq) {
                found.push_back(line);
            }
        }
        EXPECT_EQ(found.size(), 1u) << "replies for seq " << seq.dump();
        return found.empty() ? json() : found.front();
    }
};

// Each test gets its own home with a config file, and the program is run once per call to bridge
// with input from a file.
class BridgeProtocol : public ::testing::Test {
protected:
    // The home path carries the process id and the test name, so tests never share files. The
    // config written under config/quillory is found through XDG_CONFIG_HOME and selects the "file"
    // vault.
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("quillory-bridge-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "config" / "quillory");
        std::ofstream(home / "config" / "quillory" / "config.json") << R"({"vault": "file"})";
    }
    void TearDown() override { fs::remove_all(home); }

    // Writes the input to in.jsonl and runs the program through the shell inside home, with HOME,
    // XDG_DATA_HOME, XDG_CONFIG_HOME and TMPDIR all under home. Standard input is a file, so the
    // program sees end of input after the last line. arguments is appended unquoted, so one string
    // may carry several options. The exit code is -1 when a signal ended the run.
    BridgeRun bridge(const std::string& input, const std::string& arguments = "") {
        std::ofstream(home / "in.jsonl", std::ios::binary) << input;
        const std::string command =
            "cd '" + home.string() + "' && env HOME='" + home.string() + "' XDG_DATA_HOME='" +
            (home / "data").string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
            "' TMPDIR='" + home.string() + "' " + QUILLORY_BRIDGE_PROGRAM + " " + arguments +
            " < in.jsonl > out.jsonl 2> err.txt";
        const int status = std::system(command.c_str());
        BridgeRun run;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream out(home / "out.jsonl", std::ios::binary);
        for (std::string line; std::getline(out, line);) {
            // json::parse throws on any line that is not JSON, which fails the test.
            run.lines.push_back(json::parse(line));  // every output line must be JSON
        }
        std::ostringstream err;
        err << std::ifstream(home / "err.txt").rdbuf();
        run.errorOutput = err.str();
        return run;
    }

    // Writes the virtual window description passed with --ui.
    fs::path writeUi(const json& ui) {
        const fs::path file = home / "ui.json";
        std::ofstream(file) << ui.dump();
        return file;
    }

    fs::path home;
};

struct Case {
    json request;
    const char* error;  // expected error text
};

// Sends every case with seq = its index and checks each reply's error text.
void expectErrors(const BridgeRun& run, const std::vector<Case>& cases) {
    // An ASSERT inside a void helper only returns from the helper. The test goes on, but the
    // failure is recorded.
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    // One output line per case means no stray events and no duplicate replies.
    EXPECT_EQ(run.lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const json reply = run.reply(static_cast<int>(i));
        // A refusal carries error and never result.
        EXPECT_FALSE(reply.contains("result")) << cases[i].request.dump();
        EXPECT_EQ(reply.value("error", ""), cases[i].error) << cases[i].request.dump();
    }
}

// Each seq is the case's index, which is how expectErrors finds the replies with reply(i).
std::string linesOf(const std::vector<Case>& cases) {
    std::string input;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        input += json{{"seq", i}, {"request", cases[i].request}}.dump() + "\n";
    }
    return input;
}

// 64 characters, the length of a SHA-256 hex digest, so the digest is well formed and another
// field decides the refusal. The 63-character variant below is refused.
const std::string kSha(64, 'a');

// The raw line is compared, not its parse, so key order (seq before error) and the compact form
// are checked too.
TEST_F(BridgeProtocol, UnknownOperationGetsTheLibraryRefusalInProtocolOrder) {
    const BridgeRun run = bridge("{\"seq\":1,\"request\":{\"op\":\"nope\"}}\n");
    ASSERT_EQ(run.exitCode, 0);
    std::ifstream out(home / "out.jsonl");
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "{\"seq\":1,\"error\":\"Thao tác chưa được hỗ trợ.\"}");
}

TEST_F(BridgeProtocol, EnvelopeFailures) {
    // An array, a number, a string, null, an empty object, an object without op, and an op that is
    // a number or an array all get the same invalid-request text.
    const std::vector<Case> cases = {
        {json::array({{{"op", "load"}}}), "Yêu cầu không hợp lệ."},
        {42, "Yêu cầu không hợp lệ."},
        {"load", "Yêu cầu không hợp lệ."},
        {nullptr, "Yêu cầu không hợp lệ."},
        {json::object(), "Yêu cầu không hợp lệ."},
        {{{"scope", "guest"}}, "Yêu cầu không hợp lệ."},
        {{{"op", 7}}, "Yêu cầu không hợp lệ."},
        {{{"op", json::array({"load"})}}, "Yêu cầu không hợp lệ."},
    };
    expectErrors(bridge(linesOf(cases)), cases);
}

TEST_F(BridgeProtocol, FrameFactsAreChecked) {
    // A frame with main false, an https URL, no URL, or a null URL is refused at the envelope (seq
    // 1 to 4). Seq 5 has no main key and a file URL in another folder, yet it passes the frame
    // check and reaches routing.
    const BridgeRun run = bridge(
        R"({"seq":1,"request":{"op":"load"},"frame":{"main":false,"url":"file:///w/index.html"}})" "\n"
        R"({"seq":2,"request":{"op":"load"},"frame":{"main":true,"url":"https://example.com/"}})" "\n"
        R"({"seq":3,"request":{"op":"load"},"frame":{"main":true}})" "\n"
        R"({"seq":4,"request":{"op":"load"},"frame":{"main":true,"url":null}})" "\n"
        R"({"seq":5,"request":{"op":"nope"},"frame":{"url":"file:///elsewhere/page.html"}})" "\n"
        R"({"seq":6,"request":{"op":"load"},"frame":{"main":"yes"}})" "\n");
    ASSERT_EQ(run.exitCode, 0);
    for (int seq = 1; seq <= 4; ++seq) {
        EXPECT_EQ(run.reply(seq)["error"], "Yêu cầu không hợp lệ.") << seq;
    }
    EXPECT_EQ(run.reply(5)["error"], "Thao tác chưa được hỗ trợ.") << "any file URL passes";
    EXPECT_NE(run.reply(6)["error"], "Yêu cầu không hợp lệ.") << "a malformed frame is a protocol error";
}

TEST_F(BridgeProtocol, RouteOrderSendsNamesToTheirServices) {
    // The refusal text shows which service got each op. driveSomethingElse and
    // calendarGoogleFrobnicate get their service's invalid-operation text, while an unknown op
    // with no such prefix gets the unsupported text. The three storeImportPDF cases (63-character
    // digest, zero bytes, guest scope) share one template-request refusal.
    const std::vector<Case> cases = {
        {{{"op", "sharedConnect"}, {"scope", "u"}}, "Chưa thấy cửa sổ Quillory."},
        {{{"op", "sharedList"}}, "Hãy đăng nhập lại tài khoản của sổ chia sẻ."},
        {{{"op", "driveConnect"}}, "Chưa thấy cửa sổ Quillory."},
        {{{"op", "driveSomethingElse"}}, "Thao tác Drive không hợp lệ."},
        {{{"op", "calendarGoogleStatus"}}, "Thư viện đã chuyển tài khoản."},
        {{{"op", "calendarGoogleFrobnicate"}, {"scope", "guest"}},
         "Thao tác Google Calendar không hợp lệ."},
        {{{"op", "calendarSources"}}, "Hãy cho phép đọc và cập nhật lịch trong Cài đặt iPad."},
        {{{"op", "calendarWhatever"}}, "Thao tác không hợp lệ."},
        {{{"op", "audioStart"}}, "Đang ghi âm hoặc mã bản ghi không hợp lệ."},
        {{{"op", "audioFrobnicate"}}, "Thao tác không hợp lệ."},
        {{{"op", "aiAsk"}}, "Mã yêu cầu không hợp lệ."},
        {{{"op", "accountContentReport"}}, "Hãy nhập nội dung báo cáo, tối đa 1.600 ký tự."},
        {{{"op", "aiUsage"}}, "Thư viện đã đổi tài khoản."},
        {{{"op", "aiNope"}}, "Thao tác tài khoản không hợp lệ."},
        {{{"op", "accountMicrosoft"}}, "Chưa thấy cửa sổ Quillory."},
        {{{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "openai"}}, "Nguồn AI không hợp lệ."},
        {{{"op", "pdfOpen"}, {"scope", "guest"}}, "Thiếu mã tài liệu PDF."},
        {{{"op", "recognizePageInk"}, {"scope", "u1"}}, "Không đọc được ảnh nét viết."},
        {{{"op", "nope"}}, "Thao tác chưa được hỗ trợ."},
        {{{"op", "dailyRun"}, {"scope", "u1"}},
         "Tài khoản đã thay đổi ở cửa sổ khác. Hãy xuất bản sao trước khi mở lại."},
        {{{"op", "storeImportPDF"}, {"scope", "u"}, {"id", "t"}, {"sha256", std::string(63, 'a')}, {"bytes", 5}},
         "Yêu cầu tải mẫu không hợp lệ."},
        {{{"op", "storeImportPDF"}, {"scope", "u"}, {"id", "t"}, {"sha256", kSha}, {"bytes", 0}},
         "Yêu cầu tải mẫu không hợp lệ."},
        {{{"op", "storeImportPDF"}, {"scope", "guest"}, {"id", "t"}, {"sha256", kSha}, {"bytes", 5}},
         "Yêu cầu tải mẫu không hợp lệ."},
    };
    expectErrors(bridge(linesOf(cases)), cases);
}

TEST_F(BridgeProtocol, WindowRowsRefuseWithoutAWindow) {
    // Every request carries the same scope, text and provider fields, so only the op changes
    // between cases and no window is given with --ui.
    const json scoped = {{"scope", "guest"}, {"text", "{}"}, {"provider", "openai"}};
    const auto with = [&](const char* op) {
        json request = scoped;
        request["op"] = op;
        return request;
    };
    const std::vector<Case> cases = {
        {with("pencilRegions"), "Cửa sổ bút đã đóng."},
        {with("accountLinkMicrosoft"), "Không tìm thấy hồ sơ."},
        {with("accountGoogle"), "Chưa thấy cửa sổ Quillory."},
        {with("accountLinkGoogle"), "Chưa thấy cửa sổ Quillory."},
        {with("accountReauthGoogle"), "Chưa thấy cửa sổ Quillory."},
        {with("calendarGoogleConnect"), "Chưa thấy cửa sổ Quillory."},
        {with("aiSetKey"), "Nguồn AI không hợp lệ."},
        {with("dailyFolder"), "Chưa thể mở trình chọn thư mục."},
        {with("calendarOpen"), "Đóng cửa sổ khác trước khi mở lịch."},
        {with("scanDocument"), "Chưa mở được camera."},
        {with("export"), "Thiếu bản sao thư viện."},
        {with("exportArchive"), "Chưa mở được bảng chia sẻ."},
        {with("shareDocument"), "Chưa mở được bảng chia sẻ."},
    };
    expectErrors(bridge(linesOf(cases)), cases);
}

TEST_F(BridgeProtocol, WindowRowsCheckTheirArgumentsWithAVirtualWindow) {
    // With a virtual window of no alerts and one cancel sheet, the window ops check their
    // arguments. accountLinkMicrosoft with no scope or a numeric scope gets the profile text,
    // while guest gets a different one. aiSetKey is refused for gemini, for the wrong-case OpenAI,
    // and for openai without a scope.
    const auto ui = writeUi({{"alerts", json::array()}, {"sheets", {"cancel"}}});
    const std::vector<Case> cases = {
        {{{"op", "accountLinkMicrosoft"}}, "Không tìm thấy hồ sơ."},
        {{{"op", "accountLinkMicrosoft"}, {"scope", 3}}, "Không tìm thấy hồ sơ."},
        {{{"op", "accountLinkMicrosoft"}, {"scope", "guest"}},
         "Hãy đăng nhập đúng tài khoản Quillory."},
        {{{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "gemini"}}, "Nguồn AI không hợp lệ."},
        {{{"op", "aiSetKey"}, {"scope", "guest"}, {"provider", "OpenAI"}}, "Nguồn AI không hợp lệ."},
        {{{"op", "aiSetKey"}, {"provider", "openai"}}, "Nguồn AI không hợp lệ."},
        {{{"op", "dailyFolder"}}, "Chưa thể mở trình chọn thư mục."},
        {{{"op", "export"}, {"scope", "guest"}}, "Thiếu bản sao thư viện."},
        {{{"op", "export"}, {"text", "{}"}}, "Thiếu bản sao thư viện."},
        {{{"op", "pencilRegions"}}, "Cửa sổ bút đã đóng."},
    };
    expectErrors(bridge(linesOf(cases), "--ui " + ui.string()), cases);
}

TEST_F(BridgeProtocol, EveryLineGetsExactlyOneReplyWhateverItHolds) {
    std::string deep;
    // 100000 unclosed brackets, which can never be parsed.
    for (int i = 0; i < 100000; ++i) deep += "[";
    std::string input;
    input += "not json\n";
    input += "[1,2,3]\n";
    input += "17\n";
    input += "\"text\"\n";
    input += "null\n";
    input += deep + "\n";
    input += R"({"seq":1,"request":{"op":"\ud800"}})" "\n";           // lone surrogate
    input += "{\"seq\":2,\"request\":{\"op\":\"x\xff\"}}\n";           // invalid UTF-8
    input += R"({"seq":{"nested":[1,2]},"request":{"op":"nope"}})" "\n";
    input += "\n   \n";                                                // blank lines are skipped
    input += R"({"request":{"op":"load"}})" "\n";                      // no seq
    // The op holds 5 << 20 = 5,242,880 characters, so a line over 5 MiB is still read and answered
    // by routing.
    input += json{{"seq", 3}, {"request", {{"op", std::string(5 << 20, 'p')}}}}.dump() + "\n";
    const BridgeRun run = bridge(input);
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    // 13 input lines minus the 2 blank ones gives 11 replies.
    ASSERT_EQ(run.lines.size(), 11u);
    int seqNull = 0;
    for (const auto& line : run.lines) {
        // Each reply carries exactly one of error and result.
        EXPECT_TRUE(line.contains("error") != line.contains("result")) << line.dump();
        seqNull += line["seq"].is_null() ? 1 : 0;
    }
    EXPECT_EQ(seqNull, 7);  // 6 unreadable lines, 1 without seq
    // The JSON reader rejects these two, but their seq is there to read.
    EXPECT_EQ(run.reply(1)["error"], "Dòng vào không phải JSON hợp lệ.");
    EXPECT_EQ(run.reply(2)["error"], "Dòng vào không phải JSON hợp lệ.");
    // seq is echoed back unchanged even when it is an object.
    EXPECT_EQ(run.reply(json{{"nested", {1, 2}}})["error"], "Thao tác chưa được hỗ trợ.");
    EXPECT_EQ(run.reply(3)["error"], "Thao tác chưa được hỗ trợ.");
}

TEST(BridgeOptions, HelpAndVersionGoToStandardOutput) {
    // Standard input is /dev/null and standard error is thrown away, so out holds only what the
    // program writes to standard output.
    const auto run = [](const std::string& arguments) {
        FILE* pipe = ::popen((std::string(QUILLORY_BRIDGE_PROGRAM) + " " + arguments +
                              " < /dev/null 2> /dev/null").c_str(),
                             "r");
        std::string out;
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, got);
        }
        const int status = ::pclose(pipe);
        return std::pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    const auto [helpStatus, help] = run("--help");
    EXPECT_EQ(helpStatus, 0);
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(help.rfind("usage: quillory-bridge", 0), 0u) << help;
    const auto [versionStatus, version] = run("--version");
    EXPECT_EQ(versionStatus, 0);
    EXPECT_EQ(version.rfind("quillory-bridge ", 0), 0u) << version;
    EXPECT_EQ(version.back(), '\n');
    const auto [badStatus, bad] = run("--frobnicate");
    // An unknown option exits with 2 and writes nothing to standard output.
    EXPECT_EQ(badStatus, 2);
    EXPECT_EQ(bad, "") << "usage goes to stderr on a bad option";
}

TEST_F(BridgeProtocol, ARefusedLineIsAnsweredWithItsSeqWhenItCanBeRead) {
    // Builds depth opening brackets followed by as many closing ones, a valid but deeply nested
    // array.
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    const struct {
        std::string line;
        json seq;
        const char* error;
    } cases[] = {
        {R"({"seq": 32, "request": )" + nested(5000) + "}", 32, "Dòng vào lồng nhau quá sâu."},
        {R"({"request": {"op": "x", "deep": )" + nested(5000) + R"(}, "seq": "late"})", "late",
         "Dòng vào lồng nhau quá sâu."},
        {R"({"frame": {"url": "a\"}"}, "seq": 4.5, "request": )" + nested(600) + "}", 4.5,
         "Dòng vào lồng nhau quá sâu."},
        {R"( { "seq" : 7 , "request": {"op": } })", 7, "Dòng vào không phải JSON hợp lệ."},
        {R"({"seq": 8, "request": {"op": "load"})", 8, "Dòng vào không phải JSON hợp lệ."},
        {R"({"request": {"op": }, "seq": 9})", 9, "Dòng vào không phải JSON hợp lệ."},
        // No seq a scan can reach: null, as for text that is not JSON at all.
        {R"({"request": {"op": "x"} "seq": 9})", nullptr, "Dòng vào không phải JSON hợp lệ."},
        {R"({"seq": [10], "request": )" + nested(600) + "}", nullptr, "Dòng vào lồng nhau quá sâu."},
        {"seq: 11", nullptr, "Dòng vào không phải JSON hợp lệ."},
        {nested(5000), nullptr, "Dòng vào lồng nhau quá sâu."},
    };
    std::string input;
    for (const auto& c : cases) {
        input += c.line + "\n";
    }
    const BridgeRun run = bridge(input);
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    // One reply per line, and the index comparison below also requires that they come out in input
    // order.
    ASSERT_EQ(run.lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(run.lines[i]["seq"], cases[i].seq) << cases[i].line.substr(0, 60);
        EXPECT_EQ(run.lines[i]["error"], cases[i].error) << cases[i].line.substr(0, 60);
    }
}

TEST_F(BridgeProtocol, EndOfInputWaitsForEveryOwedReply) {
    // 500 requests cycling through three ops, with input ending right after the last. Exit code 0
    // with 500 lines shows every outstanding request is answered before the program exits, and
    // reply(i) checks each seq appears exactly once.
    std::string input;
    for (int i = 0; i < 500; ++i) {
        const char* op = i % 3 == 0 ? "load" : i % 3 == 1 ? "driveList" : "sharedList";
        input += json{{"seq", i}, {"request", {{"op", op}}}}.dump() + "\n";
    }
    const BridgeRun run = bridge(input);
    ASSERT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.lines.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        run.reply(i);
    }
}

TEST_F(BridgeProtocol, BadOptionsStopBeforeReadingInput) {
    // Each bad option exits with 2 while the input is empty: an unknown sheets value, a config
    // file that is not there, an unknown vault value, and an unknown flag. Where checked, standard
    // error names the offending key.
    const BridgeRun badUi = bridge("", "--ui " + writeUi({{"sheets", {"maybe"}}}).string());
    EXPECT_EQ(badUi.exitCode, 2);
    EXPECT_NE(badUi.errorOutput.find("sheets"), std::string::npos) << badUi.errorOutput;

    const BridgeRun missingConfig = bridge("", "--config /nonexistent/config.json");
    EXPECT_EQ(missingConfig.exitCode, 2);

    std::ofstream(home / "bad.json") << R"({"vault": "paper"})";
    const BridgeRun badConfig = bridge("", "--config " + (home / "bad.json").string());
    EXPECT_EQ(badConfig.exitCode, 2);
    EXPECT_NE(badConfig.errorOutput.find("vault"), std::string::npos);

    EXPECT_EQ(bridge("", "--frobnicate").exitCode, 2);
}

}  // namespace
