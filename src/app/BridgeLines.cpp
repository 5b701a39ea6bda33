/*
 * Turns JSON lines read from the bridge's input into requests to NotebookBridge, and writes each
 * reply, window event and system line back through the Writer. receiveLine pads the line, tries
 * the fast LineJson reader, falls back to nlohmann's parser after a depth check, then checks the
 * object and its "frame" before passing the body on with a BridgeReply whose callback writes the
 * seq with a result or an error. Output is built by writePair and appendCompact in LineParts, so
 * long plain strings are lent to the writer rather than copied. owed_ counts requests handed on
 * but not yet answered; reaching zero calls the idle callback.
 */
#include "app/BridgeLines.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "app/NotebookBridge.h"
#include "core/JsonText.h"

namespace quillory {

namespace {

// The value of the top-level "seq" of a line the parser refused (nested too deep, or malformed
// further on), when a forward scan of the object's members reaches it: a client waiting for
// that seq must hear about its line. Only a plain value (number, string, true, false, null)
// counts; anything else gives nullopt.
std::optional<nlohmann::json> readableSeq(std::string_view text) {
    std::size_t at = 0;
    const auto space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                    text[at] == '\r')) {
            ++at;
        }
    };
    // Past a string starting at `at`; false when it never ends.
    const auto string = [&] {
        // A backslash skips the byte after it, so an escaped quote never ends the string; on
        // success `at` is just past the closing quote.
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\') {
                ++at;
            } else if (text[at] == '"') {
                ++at;
                return true;
            }
        }
        return false;
    };
    // Past one value of any depth; false when the text ends first.
    const auto value = [&] {
        space();
        if (at >= text.size()) {
            return false;
        }
        if (text[at] == '"') {
            return string();
        }
        if (text[at] == '{' || text[at] == '[') {
            // Brackets inside strings are skipped via string(), so ["]"] ends at its last bracket;
            // only the count matters, not whether brackets pair by kind.
            std::size_t depth = 0;
            while (at < text.size()) {
                const char c = text[at];
                if (c == '"') {
                    if (!string()) {
                        return false;
                    }
                    continue;
                }
                ++at;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return true;
                }
            }
            return false;
        }
        // A scalar runs to the next delimiter unchecked; the parse of the seq text judges its
        // form.
        while (at < text.size() && std::string_view(",}] \t\r\n").find(text[at]) ==
                                       std::string_view::npos) {
            ++at;
        }
        return true;
    };
    // Example: for {"a":[1,{"b":2}],"seq":7,x the scan skips the array by depth, reaches "seq" and
    // returns 7 although the text after it is broken.
    space();
    if (at >= text.size() || text[at] != '{') {
        return std::nullopt;
    }
    ++at;
    for (;;) {
        space();
        const std::size_t keyStart = at;
        if (at >= text.size() || text[at] != '"' || !string()) {
            return std::nullopt;
        }
        // The key keeps its quotes and escapes as written, so only the literal spelling "seq"
        // matches.
        const std::string_view key = text.substr(keyStart, at - keyStart);
        space();
        if (at >= text.size() || text[at] != ':') {
            return std::nullopt;
        }
        ++at;
        space();
        const std::size_t valueStart = at;
        if (key == "\"seq\"") {
            if (at < text.size() && (text[at] == '{' || text[at] == '[')) {
                return std::nullopt;
            }
            if (!value()) {
                return std::nullopt;
            }
            // Only the value's own text is parsed: "seq": "a1" } gives the string "a1", while
            // "seq": 1x is discarded and gives nullopt.
            auto seq = nlohmann::json::parse(text.substr(valueStart, at - valueStart), nullptr, false);
            return seq.is_discarded() ? std::nullopt : std::optional(std::move(seq));
        }
        if (!value()) {
            return std::nullopt;
        }
        space();
        // Each member must be followed by a comma; reaching '}' without having seen "seq" gives
        // nullopt.
        if (at >= text.size() || text[at] != ',') {
            return std::nullopt;
        }
        ++at;
    }
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Reads "frame"; false when it is present but malformed.
bool readFrame(const nlohmann::json& line, const std::string& startPageUrl, FrameInfo& frame) {
    // Without "frame" the request is the start page's main frame. With {"frame":{"main":false}}
    // mainFrame becomes false and, by the reset below, the url is absent rather than the start
    // page.
    frame = FrameInfo{true, startPageUrl};
    const auto found = line.find("frame");
    if (found == line.end()) {
        return true;
    }
    if (!found->is_object()) {
        return false;
    }
    if (const auto main = found->find("main"); main != found->end()) {
        if (!main->is_boolean()) {
            return false;
        }
        frame.mainFrame = main->get<bool>();
    }
    frame.url.reset();
    if (const auto url = found->find("url"); url != found->end() && !url->is_null()) {
        if (!url->is_string()) {
            return false;
        }
        frame.url = url->get<std::string>();
    }
    return true;
}

// Whether `text` goes into JSON as it stands: printable ASCII without '"' or '\\'. Eight bytes
// at a time, as long replies (a recording's data URL) are mostly such text.
bool plainText(std::string_view text) {
    // Word-at-a-time test: anyBelow is true when some byte is below `bound`, exact here because
    // bytes with the high bit set are rejected first by the short-circuited test; anyEqual XORs
    // the byte in so a matching byte becomes zero.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto anyBelow = [](std::uint64_t word, std::uint64_t bound) {
        return ((word - ones * bound) & ~word & highs) != 0;
    };
    const auto anyEqual = [&](std::uint64_t word, std::uint64_t byte) {
        return anyBelow(word ^ (ones * byte), 1);
    };
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        // memcpy reads the eight bytes without needing aligned memory; the loop below takes the
        // last fewer-than-eight bytes.
        std::memcpy(&word, text.data() + at, 8);
        if ((word & highs) != 0 || anyBelow(word, 0x20) || anyEqual(word, '"') ||
            anyEqual(word, '\\')) {
            return false;
        }
    }
    for (; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

// A line being written: its text in pieces, long plain strings borrowed from the value being
// written instead of copied.
class LineParts {
  public:
    std::string& text() { return current_; }
    // The text so far is closed into its own piece first, so pieces keep the order they were
    // written in.
    void borrow(std::string_view piece) {
        close();
        parts_.push_back(piece);
    }
    // The views stay valid only while this LineParts is alive and unchanged.
    std::span<const std::string_view> finish() {
        close();
        return parts_;
    }

  private:
    // std::deque::push_back keeps existing elements in place, so views already in parts_ stay
    // valid; clear() gives the moved-from string a known empty state.
    void close() {
        if (!current_.empty()) {
            owned_.push_back(std::move(current_));
            current_.clear();
            parts_.push_back(owned_.back());
        }
    }
    std::string current_;
    std::deque<std::string> owned_;  // stable addresses for the views in parts_
    std::vector<std::string_view> parts_;
};

// Strings at least this long are borrowed rather than copied into the line.
constexpr std::size_t kBorrowed = 64 * 1024;

// Appends `value` as nlohmann's compact dump writes it, with replacement characters rather than
// an exception for text a service got from outside.
void appendCompact(LineParts& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Only plain strings are written directly; any other string falls through to dump with
            // the replace handler, so invalid UTF-8 becomes replacement characters instead of
            // throwing.
            if (plainText(text)) {
                out.text() += '"';
                if (text.size() >= kBorrowed) {
                    // The view points into `value`, which must outlive the writer call.
                    out.borrow(text);
                } else {
                    out.text() += text;
                }
                out.text() += '"';
                return;
            }
            break;
        }
        case nlohmann::json::value_t::object: {
            out.text() += '{';
            bool first = true;
            // nlohmann::json objects iterate in sorted key order, the same order dump writes.
            for (const auto& [key, item] : value.items()) {
                if (!first) {
                    out.text() += ',';
                }
                first = false;
                appendCompact(out, nlohmann::json(key));
                out.text() += ':';
                appendCompact(out, item);
            }
            out.text() += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out.text() += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) {
                    out.text() += ',';
                }
                first = false;
                appendCompact(out, item);
            }
            out.text() += ']';
            return;
        }
        default: break;
    }
    // Numbers, booleans, null and strings that are not plain text end up here.
    out.text() += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BridgeLines::BridgeLines(NotebookBridge& bridge, Writer writer, std::string startPageUrl)
    : bridge_(bridge), writer_(std::move(writer)), startPageUrl_(std::move(startPageUrl)) {}

void BridgeLines::writePair(const std::string& firstKey, const nlohmann::json& first,
                            const std::string& secondKey, const nlohmann::json* second) {
    // Keys in protocol order ("seq" first), which a sorted JSON object would not keep.
    LineParts line;
    line.text() += '{';
    appendCompact(line, firstKey);
    line.text() += ':';
    appendCompact(line, first);
    if (second != nullptr) {
        line.text() += ',';
        appendCompact(line, secondKey);
        line.text() += ':';
        appendCompact(line, *second);
    }
    line.text() += '}';
    // The writer runs while `line` and the borrowed strings are still alive.
    writer_(line.finish());
}

std::string BridgeLines::joined(std::span<const std::string_view> line) {
    // Sizes are summed first so the string is allocated once.
    std::size_t size = 0;
    for (const std::string_view piece : line) {
        size += piece.size();
    }
    std::string text;
    text.reserve(size);
    for (const std::string_view piece : line) {
        text += piece;
    }
    return text;
}

void BridgeLines::dispatchEvent(const std::string& name, const nlohmann::json& detail) {
    // A null detail leaves the "detail" key out.
    writePair("event", name, "detail", detail.is_null() ? nullptr : &detail);
}

void BridgeLines::writeSystem(const nlohmann::ordered_json& line) {
    // ordered_json keeps keys in insertion order; the whole line is one piece.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const std::string_view piece = text;
    writer_(std::span(&piece, 1));
}

void BridgeLines::receiveLine(std::string_view text) {
    std::string line;
    // The copy leaves room for LineJson::padding, so the other overload can read it in place.
    line.reserve(text.size() + LineJson::padding);
    line.assign(text);
    receiveLine(std::move(line));
}

void BridgeLines::receiveLine(std::string&& text) {
    // Blank lines get no reply at all.
    if (blank(text)) {
        return;
    }
    const auto refuse = [this](const nlohmann::json& seq, const char* message) {
        const nlohmann::json error = message;
        writePair("seq", seq, "error", &error);
    };
    LineJson::pad(text);
    std::optional<nlohmann::json> fast = json_.read(text);
    nlohmann::json line;
    if (fast) {
        line = std::move(*fast);
    } else {
        // Whatever the fast reader would not take, nlohmann's parser judges.
        if (jsontext::nestedDeeperThan(text, kMaxDepth)) {
            // The seq is recovered where a scan can reach it so its client is answered; otherwise
            // the error goes out with a null seq.
            refuse(readableSeq(text).value_or(nullptr), lineText::tooDeep);
            return;
        }
        line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded()) {
            refuse(readableSeq(text).value_or(nullptr), lineText::notJson);
            return;
        }
    }
    if (!line.is_object()) {
        // A valid JSON value that is not an object gives a reply with a null seq.
        refuse(nullptr, lineText::notObject);
        return;
    }
    // contains() comes first because operator[] on a non-const object inserts a missing key.
    nlohmann::json seq = line.contains("seq") ? line["seq"] : nlohmann::json(nullptr);
    FrameInfo frame;
    if (!readFrame(line, startPageUrl_, frame)) {
        refuse(seq, lineText::badFrame);
        return;
    }
    // An absent "request" passes a null body on.
    nlohmann::json body = line.contains("request") ? std::move(line["request"]) : nlohmann::json();

    // Counted before receive, since the reply may be written during receive; counting afterwards
    // would decrement first and wrap the unsigned count.
    ++owed_;
    BridgeReply reply([this, seq = std::move(seq)](BridgeOutcome outcome) {
        if (outcome.error) {
            const nlohmann::json error = *outcome.error;
            writePair("seq", seq, "error", &error);
        } else {
            writePair("seq", seq, "result", &outcome.result);
        }
        // The idle callback runs only when this reply was the last one owed.
        if (--owed_ == 0 && idle_) {
            idle_();
        }
    });
    bridge_.receive(frame, std::move(body), std::move(reply));
}

}  // namespace quillory
