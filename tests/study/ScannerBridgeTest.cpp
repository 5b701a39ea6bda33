// "scanDocument" end to end: quillory-bridge scans from SANE's test backend (frames of every
// kind, slow reads) and its pnm backend (a file written here), answering the --ui "scans" queue.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/BridgeProcess.h"
#include "core/Base64.h"
#include "core/Config.h"
#include "fakes/FakeIdentityService.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::BridgeProcess;

// Exact reply texts compared verbatim: kPageCount for the 101-page scan, kTooLarge for the noise
// pages, kBusy for an overlapping request, kScopeChanged for a scope other than the current
// library or a sign-out mid-scan, and kUnsupported when no scanner is found.
constexpr const char* kPageCount = "Hãy quét từ 1 đến 100 trang.";
constexpr const char* kTooLarge = "Bản quét vượt 32 MB. Hãy quét thành các phần nhỏ hơn.";
constexpr const char* kBusy = "Bạn đang quét tài liệu.";
constexpr const char* kScopeChanged = "Thư viện đã thay đổi.";
constexpr const char* kUnsupported = "Camera quét tài liệu chưa sẵn sàng trên thiết bị này.";

// What a scanned PDF holds: each page's size in points and its image.
struct ScannedPage {
    // Page size in points, read from the /MediaBox.
    double width = 0;
    double height = 0;
    // Pixel size, read from the image dictionary.
    int imageWidth = 0;
    int imageHeight = 0;
    std::string jpeg;  // the image stream as stored
};

// Uses regexes over the PDF text rather than a PDF parser. MediaBoxes in file order give the page
// sizes, and DCTDecode image dictionaries in file order fill the same slots by index, so the nth
// image is taken to belong to the nth page. An image beyond the last MediaBox gets a new page with
// zero size.
std::vector<ScannedPage> pagesOf(const std::string& pdf) {
    std::vector<ScannedPage> pages;
    // Only boxes whose origin is 0 0 match.
    const std::regex box(R"(/MediaBox\s*\[\s*0 0 ([0-9.]+) ([0-9.]+)\s*\])");
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), box); it != std::sregex_iterator();
         ++it) {
        ScannedPage page;
        page.width = std::stod((*it)[1]);
        page.height = std::stod((*it)[2]);
        pages.push_back(std::move(page));
    }
    // [^>]* forbids any '>' inside the dictionary, so only flat image dictionaries match.
    const std::regex image(R"(<<([^>]*/DCTDecode[^>]*)>>\s*stream\r?\n)");
    const std::regex width(R"(/Width (\d+))"), height(R"(/Height (\d+))"),
        length(R"(/Length (\d+))");
    std::size_t index = 0;
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), image);
         it != std::sregex_iterator(); ++it, ++index) {
        const std::string dict = (*it)[1];
        std::smatch found;
        if (index >= pages.size()) {
            pages.emplace_back();
        }
        ScannedPage& page = pages[index];
        if (std::regex_search(dict, found, width))
            page.imageWidth = std::stoi(found[1]);
        if (std::regex_search(dict, found, height))
            page.imageHeight = std::stoi(found[1]);
        if (std::regex_search(dict, found, length)) {
            // The match ends after the line break following "stream", so the stored bytes start
            // exactly here and /Length of them are taken.
            const std::size_t start = static_cast<std::size_t>(it->position() + it->length());
            page.jpeg = pdf.substr(start, std::stoul(found[1]));
        }
    }
    return pages;
}

// The RGB pixel at the middle of `jpeg`.
std::vector<int> middlePixel(const std::string& jpeg) {
    // Returns an empty vector if the header cannot be read; the decoded pixels are packed RGB.
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    std::vector<unsigned char> pixels;
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(handle, bytes, jpeg.size(), &width, &height, &subsampling,
                            &colourspace) == 0) {
        pixels.resize(static_cast<std::size_t>(width) * height * 3);
        // A pitch of 0 means rows are exactly width × 3 bytes, matching the buffer size above.
        tjDecompress2(handle, bytes, jpeg.size(), pixels.data(), width, 0, height, TJPF_RGB, 0);
    }
    tjDestroy(handle);
    if (pixels.empty()) {
        return {};
    }
    // For a 1600 × 1200 image this is row 600, column 800: byte (600 × 1600 + 800) × 3.
    const std::size_t at = (static_cast<std::size_t>(height / 2) * width + width / 2) * 3;
    return {pixels[at], pixels[at + 1], pixels[at + 2]};
}

class ScannerBridge : public ::testing::Test {
  protected:
    // Each test gets its own home, named by process id and test name, and the SANE configuration
    // enables only the test and pnm backends; bridge() points SANE_CONFIG_DIR at it.
    void SetUp() override {
        home = fs::temp_directory_path() /
               ("quillory-scanner-bridge-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left from an earlier run with the same name.
        fs::remove_all(home);
        fs::create_directories(home / "config" / "quillory");
        fs::create_directories(home / "sane");
        std::ofstream(home / "sane" / "dll.conf") << "test\npnm\n";
    }
    void TearDown() override { fs::remove_all(home); }

    // A bridge whose scanner is `device` with `options`, its window answering `scans`.
    // `more` adds configuration keys.
    BridgeProcess bridge(const std::string& device, const json& options, const json& scans,
                         const json& more = json::object()) {
        json config = more;
        // Keys from `more` come first; a "scanner" key in it is overwritten.
        config["scanner"] = {{"device", device}, {"options", options}};
        std::ofstream(home / "config.json") << config.dump();
        // The window answers successive scan requests in order: {"pages": n} takes n pages, and
        // null cancels.
        std::ofstream(home / "ui.json") << json{{"scans", scans}}.dump();
        return BridgeProcess(
            QUILLORY_BRIDGE_PROGRAM, home, home,
            {"--config", (home / "config.json").string(), "--ui", (home / "ui.json").string()},
            {"SANE_CONFIG_DIR=" + (home / "sane").string()});
    }

    // A request with no scope is treated as the guest's, as the cancel test shows.
    static json scan(const std::string& scope = "guest") {
        return {{"op", "scanDocument"}, {"scope", scope}};
    }

    // The pages of the PDF in a reply, failing the test when it has none.
    static std::vector<ScannedPage> pdfPages(const json& reply) {
        EXPECT_TRUE(reply.contains("result") && reply["result"].contains("pdf"))
            << reply.dump().substr(0, 300);
        // Returns early so a reply without a PDF fails only the expectation above instead of
        // throwing below.
        if (!reply.contains("result") || !reply["result"].contains("pdf")) {
            return {};
        }
        const auto bytes = base64::decode(reply["result"]["pdf"].get<std::string>());
        EXPECT_TRUE(bytes.has_value());
        const std::string pdf(bytes->begin(), bytes->end());
        // rfind with position 0 checks only whether the text begins with "%PDF-".
        EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
        return pagesOf(pdf);
    }

    fs::path home;
};

// Every mode, depth and pass layout must give one JPEG page whose longer side is 800 points, with
// an image of 1600 pixels on its longer side, i.e. two pixels per point on both axes.
TEST_F(ScannerBridge, EveryFrameKindBecomesOneJpegPageOf800Points) {
    struct Case {
        const char* name;
        json options;
        int expected;  // the middle pixel's value in every channel
    };
    const json white = "Solid white";
    const json black = "Solid black";
    const std::vector<Case> cases = {
        {"gray 8", {{"mode", "Gray"}, {"depth", 8}, {"test-picture", white}}, 255},
        {"gray 16", {{"mode", "Gray"}, {"depth", 16}, {"test-picture", white}}, 255},
        {"gray 1 white", {{"mode", "Gray"}, {"depth", 1}, {"test-picture", white}}, 255},
        {"gray 1 black", {{"mode", "Gray"}, {"depth", 1}, {"test-picture", black}}, 0},
        {"colour 8", {{"mode", "Color"}, {"depth", 8}, {"test-picture", white}}, 255},
        {"colour 16", {{"mode", "Color"}, {"depth", 16}, {"test-picture", white}}, 255},
        {"colour 8 black", {{"mode", "Color"}, {"depth", 8}, {"test-picture", black}}, 0},
        {"three-pass", {{"mode", "Color"}, {"three-pass", true}, {"test-picture", white}}, 255},
        {"three-pass hand scanner",
         {{"mode", "Color"}, {"three-pass", true}, {"hand-scanner", true}, {"test-picture", white}},
         255},
        {"hand scanner", {{"mode", "Gray"}, {"hand-scanner", true}, {"test-picture", white}}, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json options = c.options;
        options["resolution"] = 25;  // small frames keep the table quick
        BridgeProcess process = bridge("test:0", options, json::array({{{"pages", 1}}}));
        const auto pages = pdfPages(process.send(scan()));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(std::max(pages[0].width, pages[0].height), 800);
        EXPECT_EQ(std::max(pages[0].imageWidth, pages[0].imageHeight), 1600);
        EXPECT_NEAR(pages[0].width * 2, pages[0].imageWidth, 0.01);
        EXPECT_NEAR(pages[0].height * 2, pages[0].imageHeight, 0.01);
        ASSERT_GE(pages[0].jpeg.size(), 2u);
        // Every JPEG begins with the FF D8 start-of-image marker.
        EXPECT_EQ(pages[0].jpeg.substr(0, 2), "\xFF\xD8");
        const auto pixel = middlePixel(pages[0].jpeg);
        ASSERT_EQ(pixel.size(), 3u);
        for (int value : pixel) {
            // The tolerance of 3 allows for JPEG rounding of solid colours.
            EXPECT_NEAR(value, c.expected, 3);
        }
        // The bridge must exit with status 0 after each row.
        EXPECT_EQ(process.finish(), 0);
    }
}

TEST_F(ScannerBridge, AHundredPagesAreTakenTheHundredAndFirstRefusesTheScan) {
    const json options = {{"resolution", 10}};
    BridgeProcess process =
        bridge("test:0", options, json::array({{{"pages", 100}}, {{"pages", 101}}}));
    EXPECT_EQ(pdfPages(process.send(scan())).size(), 100u);
    // value("error", "") is empty for a successful reply, so an accepted 101-page scan also fails
    // here.
    EXPECT_EQ(process.send(scan()).value("error", ""), kPageCount);
    // The refused scan let its scanner go: a cancelled one follows.
    EXPECT_EQ(process.send(scan()), (json{{"seq", 3}, {"result", json::object()}}));
}

TEST_F(ScannerBridge, ASecondRequestDuringASlowScanIsRefusedAndTheFirstFinishes) {
    // Slow reads: 4 KiB each, each after a pause.
    const json options = {{"resolution", 25},   {"mode", "Gray"},
                          {"read-limit", true}, {"read-limit-size", 4096},
                          {"read-delay", true}, {"read-delay-duration", 200000}};
    BridgeProcess process = bridge("test:0", options, json::array({{{"pages", 1}}}));
    // post returns the request's sequence number without waiting; replyTo collects that reply
    // later.
    const int first = process.post(scan());
    // The slow reads (4 KiB each with a pause) keep the first scan running while this one arrives.
    EXPECT_EQ(process.send(scan()).value("error", ""), kBusy);
    EXPECT_EQ(pdfPages(process.replyTo(first)).size(), 1u);
}

// A fake identity service supplies the TLS root and connection target so an account can register.
// A scan is first accepted under its uid; signing out during a slow scan must then answer that
// scan with kScopeChanged.
TEST_F(ScannerBridge, SigningOutDuringTheScanDropsIt) {
    fakes::FakeIdentityService identity;
    Config transport;
    identity.applyTo(transport);
    const json more = {{"vault", "file"},
                       {"tls", {{"extraCA", transport.extraCA->string()}}},
                       {"connectTo", transport.connectTo}};
    // Slow reads: 4 KiB each, each after a pause.
    const json options = {{"resolution", 50},   {"mode", "Gray"},
                          {"read-limit", true}, {"read-limit-size", 4096},
                          {"read-delay", true}, {"read-delay-duration", 200000}};
    BridgeProcess process =
        bridge("test:0", options, json::array({{{"pages", 1}}, {{"pages", 1}}}), more);
    const json registered = process.send({{"op", "accountRegister"},
                                          {"scope", "guest"},
                                          {"email", "lan@example.com"},
                                          {"password", "first-password"},
                                          {"name", "Lan"}});
    const std::string uid = registered["result"].value("uid", "");
    ASSERT_FALSE(uid.empty()) << registered.dump();

    // The account's own library scans while it stays signed in.
    EXPECT_EQ(pdfPages(process.send(scan(uid))).size(), 1u);

    const int scanning = process.post(scan(uid));
    EXPECT_EQ(process.send({{"op", "accountLogout"}, {"scope", uid}}).value("result", json()),
              true);
    // The whole reply is compared, so it must carry the error and no result.
    EXPECT_EQ(process.replyTo(scanning), (json{{"seq", scanning}, {"error", kScopeChanged}}));
}

TEST_F(ScannerBridge, CancelScopeAndMissingDeviceAnswers) {
    {
        // The window's null answer cancels, and a cancelled scan is an empty result, not an error.
        BridgeProcess process = bridge("test:0", json::object(), json::array({nullptr}));
        EXPECT_EQ(process.send(scan()).value("result", json()), json::object());
        // The scope must be the current library's (nobody is signed in here).
        EXPECT_EQ(process.send(scan("someone-else")).value("error", ""), kScopeChanged);
        // An absent scope is the guest's.
        EXPECT_EQ(process.send({{"op", "scanDocument"}}).value("result", json()), json::object());
    }
    {
        // With no backends listed and an empty device name, no scanner can be found.
        std::ofstream(home / "sane" / "dll.conf") << "# no backends\n";
        BridgeProcess process = bridge("", json::object(), json::array({{{"pages", 1}}}));
        EXPECT_EQ(process.send(scan()).value("error", ""), kUnsupported);
    }
    {
        // Without --ui there is no window to scan in.
        BridgeProcess process(QUILLORY_BRIDGE_PROGRAM, home, home, {},
                              {"SANE_CONFIG_DIR=" + (home / "sane").string()});
        // With no --ui argument, the bridge must answer with this error instead of scanning.
        EXPECT_EQ(process.send(scan()).value("error", ""), "Chưa mở được camera.");
    }
}

// A flat 800 × 600 PPM keeps its size in points, and its longer side doubles to 1600 pixels, so
// 600 becomes 1200.
TEST_F(ScannerBridge, An800PixelPageBecomesAn800PointPageOfA1600PixelImage) {
    const fs::path file = home / "page.ppm";
    {
        std::ofstream out(file, std::ios::binary);
        // P6 is binary RGB, with 255 as the largest sample value.
        out << "P6\n800 600\n255\n";
        const std::string row(800 * 3, '\x80');
        for (int y = 0; y < 600; ++y) {
            out << row;
        }
    }
    BridgeProcess process =
        bridge("pnm:0", {{"filename", file.string()}}, json::array({{{"pages", 1}}}));
    const auto pages = pdfPages(process.send(scan()));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 800);
    EXPECT_EQ(pages[0].height, 600);
    EXPECT_EQ(pages[0].imageWidth, 1600);
    EXPECT_EQ(pages[0].imageHeight, 1200);
}

// Random bytes barely compress as JPEG, so sixty 1600 × 1600 noise pages (7,680,000 raw bytes
// each) must push the PDF past the 32 MB limit.
TEST_F(ScannerBridge, NoisePagesPastThirtyTwoMebibytesRefuseTheScan) {
    const fs::path file = home / "noise.ppm";
    {
        std::ofstream out(file, std::ios::binary);
        out << "P6\n1600 1600\n255\n";
        // The fixed seed makes the noise, and so the output size, the same on every run.
        std::mt19937 random(7);
        std::string bytes(1600 * 1600 * 3, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        out << bytes;
    }
    BridgeProcess process =
        bridge("pnm:0", {{"filename", file.string()}}, json::array({{{"pages", 60}}}));
    EXPECT_EQ(process.send(scan()).value("error", ""), kTooLarge);
}

}  // namespace
}  // namespace quillory
