// AI requests with the user's own provider key: the key slots, the running-request table and
// one request from its checks to the reading of the provider's reply.

#include <algorithm>
#include <optional>

#include "account/AccountService.h"
#include "account/AiRequestBody.h"
#include "account/internal/AccountText.h"
#include "core/Arguments.h"
#include "core/Base64.h"
#include "core/HostError.h"
#include "core/Uuid.h"

namespace quillory {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kInvalidRequestId = "Mã yêu cầu không hợp lệ.";
constexpr std::string_view kAlreadyRunning = "Lượt xử lý đang chạy.";
constexpr std::string_view kInvalidRequest = "Yêu cầu không hợp lệ.";
constexpr std::string_view kAgreeFirst = "Hãy đồng ý gửi dữ liệu trước khi dùng AI.";
constexpr std::string_view kSourceChanged = "Nguồn AI hoặc thư viện đã thay đổi.";
constexpr std::string_view kAddKey = "Hãy thêm khóa API cho nguồn AI đang chọn.";
constexpr std::string_view kCheckAccount = "Hãy kiểm tra tài khoản và xác nhận nội dung chia sẻ.";
constexpr std::string_view kInvalidKey = "Khóa API chưa hợp lệ.";
constexpr std::string_view kAccountChanged = "Tài khoản đang dùng đã thay đổi.";
constexpr std::string_view kNotFinished = "AI chưa hoàn tất câu trả lời.";
constexpr std::string_view kNoText = "Dịch vụ chưa trả về nội dung văn bản.";
constexpr std::string_view kClaudeNotFinished = "Claude chưa hoàn tất câu trả lời.";
constexpr std::string_view kClaudeNoText = "Claude chưa trả về nội dung.";

// Limits are byte counts, because size() is used, not counts of characters.
constexpr std::size_t kLongestQuestion = 200'000;
constexpr std::size_t kShortestKey = 8;
constexpr std::size_t kLongestKey = 2048;
constexpr auto kProviderWait = 150s;
// A provider reply larger than this is not read.
constexpr std::uint64_t kLargestReply = 64ull << 20;

using accounttext::fail;

// Accepts 8 to 2048 bytes, each from 33 to 126 (printable ASCII without space), so "sk-abc" at six
// bytes and any key with a space or tab are refused.
bool isKeyText(std::string_view key) {
    return key.size() >= kShortestKey && key.size() <= kLongestKey &&
           std::all_of(key.begin(), key.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte >= 33 && byte <= 126;
           });
}

const std::string* textAt(const json& object, std::string_view key) {
    return args::string(object, key);
}

// The texts of the objects of `items` whose "type" is `type`, joined with line breaks.
std::string joinedTexts(const json& items, std::string_view type) {
    // A matching item with no text adds neither text nor a separator; items "a" and "b" with
    // another type between them give "a\nb".
    std::string joined;
    bool first = true;
    for (const json& item : items) {
        if (args::stringOr(item, "type", "") != type) {
            continue;
        }
        if (const std::string* text = textAt(item, "text")) {
            if (!first) {
                joined.push_back('\n');
            }
            joined += *text;
            first = false;
        }
    }
    return joined;
}

std::string openAIText(const json& reply) {
    // The status must be exactly "completed" before any text is read; a reply cut short fails here
    // even when it holds partial text.
    if (args::stringOr(reply, "status", "") != "completed") {
        fail(kNotFinished);
    }
    // Content parts from every output item are gathered in order into one array; items whose
    // content is missing or not an array add nothing.
    json parts = json::array();
    if (const json* output = args::find(reply, "output"); output != nullptr && output->is_array()) {
        for (const json& item : *output) {
            if (const json* content = args::find(item, "content");
                content != nullptr && content->is_array()) {
                for (const json& part : *content) {
                    parts.push_back(part);
                }
            }
        }
    }
    std::string text = joinedTexts(parts, "output_text");
    // A completed reply with no output_text part still fails, so the page never receives an empty
    // answer.
    if (text.empty()) {
        fail(kNoText);
    }
    return text;
}

std::string anthropicText(const json& reply) {
    const std::string stop = args::stringOr(reply, "stop_reason", "");
    const json* content = args::find(reply, "content");
    // Only "end_turn" and "stop_sequence" count as finished, so for example "max_tokens" fails
    // here; every content element must also be an object.
    if ((stop != "end_turn" && stop != "stop_sequence") || content == nullptr ||
        !content->is_array() || !std::all_of(content->begin(), content->end(), [](const json& v) {
            return v.is_object();
        })) {
        fail(kClaudeNotFinished);
    }
    std::string text = joinedTexts(*content, "text");
    if (text.empty()) {
        fail(kClaudeNoText);
    }
    return text;
}

// The "b64_json" of the first generated image, when it is base64.
std::optional<std::string> generatedImage(const json& reply) {
    // Only the first element of data is looked at; the decode serves as a check, and the encoded
    // text is returned unchanged for the data URL.
    const json* data = args::find(reply, "data");
    if (data == nullptr || !data->is_array() || data->empty()) {
        return std::nullopt;
    }
    const std::string* encoded = textAt(data->front(), "b64_json");
    if (encoded == nullptr || !base64::decode(*encoded)) {
        return std::nullopt;
    }
    return *encoded;
}

// Removes a request's entry from the running table however the request ends.
class RunningEntry {
  public:
    // The destructor frees the request id for reuse on return and on every exception out of
    // performAI.
    RunningEntry(AccountService& service, std::string key)
        : service_(service), key_(std::move(key)) {}
    ~RunningEntry() { service_.removeRunning(key_); }
    RunningEntry(const RunningEntry&) = delete;
    RunningEntry& operator=(const RunningEntry&) = delete;

  private:
    AccountService& service_;
    std::string key_;
};

}  // namespace

// --- keys ---------------------------------------------------------------------------------------

std::string AccountService::providerEntry(const std::string& scope, const std::string& provider) {
    // Both the library scope and the provider name are checked before a slot name is built, so
    // only the two known providers ever get a key slot.
    if (currentScope() != scope || (provider != ai::openai && provider != ai::anthropic)) {
        fail(kSourceChanged);
    }
    return AccountVault::providerSlot(provider, scope);
}

void AccountService::changeProviderKey(const std::string& scope, const std::string& provider,
                                       const std::optional<std::string>& key) {
    const std::string slot = providerEntry(scope, provider);
    // A missing key skips the check and deletes the slot.
    if (key && !isKeyText(*key)) {
        fail(kInvalidKey);
    }
    storage_.storeProviderKey(key, slot);
}

// --- the running table --------------------------------------------------------------------------

json AccountService::runAI(const std::string& op, const json& request, const std::string& scope) {
    const std::string* id = args::string(request, "id");
    // The id must parse as a UUID; the table key joins scope and id, so the same id in two scopes
    // does not collide.
    if (id == nullptr || !Uuid::parse(*id)) {
        fail(kInvalidRequestId);
    }
    const std::string key = scope + ":" + *id;
    std::stop_source stop;
    {
        const std::lock_guard lock(mutex_);
        // try_emplace leaves an existing entry untouched and reports false, so a second run of the
        // same id fails instead of replacing the first run's stop source.
        if (!running_.try_emplace(key, stop).second) {
            fail(kAlreadyRunning);
        }
    }
    // Made only after the insert succeeded, so a refused duplicate never removes the entry of the
    // run that holds it.
    const RunningEntry entry(*this, key);
    return performAI(op, request, scope, stop.get_token());
}

json AccountService::cancelAI(const json& request, const std::string& scope) {
    // The id is not checked as a UUID here; an unknown id is a quiet success.
    const std::string* id = args::string(request, "id");
    if (id == nullptr) {
        fail(kInvalidRequest);
    }
    const std::lock_guard lock(mutex_);
    if (const auto found = running_.find(scope + ":" + *id); found != running_.end()) {
        // Only signals the token; the run stops at its next check of it or inside the HTTP client.
        found->second.request_stop();
    }
    return true;
}

// --- one request --------------------------------------------------------------------------------

json AccountService::performAI(const std::string& op, const json& request, const std::string& scope,
                               std::stop_token stop) {
    // Captured before any other work so that readAIReply can tell whether the account changed
    // while the provider was answering.
    std::int64_t generation = 0;
    {
        const std::lock_guard lock(mutex_);
        generation = generation_;
    }
    // Anything but a true consent fails, including a missing one.
    if (args::boolean(request, "consent") != true) {
        fail(kAgreeFirst);
    }
    const std::string provider = args::stringOr(request, "provider", "");
    const std::string slot = providerEntry(scope, provider);
    const std::optional<std::string> key = storage_.loadProviderKey(slot);
    // An empty stored key counts the same as no key.
    if (!key || key->empty()) {
        fail(kAddKey);
    }
    // A cancel that came in during the key read is honoured before any network work.
    if (stop.stop_requested()) {
        throw HttpClient::Cancelled();
    }

    bool stillOpen = false;
    try {
        // A failing vault read counts as the scope having changed, so it reaches the page as the
        // account-check text rather than its own error.
        stillOpen = currentScope() == scope;
    } catch (const HostError&) {
        stillOpen = false;
    }
    const std::string* question = args::string(request, "question");
    // Consent is checked again together with the question, which must be 1 to 200000 bytes.
    if (!stillOpen || args::boolean(request, "consent") != true || question == nullptr ||
        question->empty() || question->size() > kLongestQuestion) {
        fail(kCheckAccount);
    }

    AiRequestBody outgoing = AiRequestBody::build(op, provider, request);
    const bool openAI = provider == ai::openai;
    // The key goes in exactly one place: as the bearer for OpenAI, or in the anthropic field
    // otherwise.
    const Answer answer = get({
        .url = (openAI ? openAIBase_ : anthropicBase_) + outgoing.path,
        .json = std::move(outgoing.body),
        .bearer = openAI ? key : std::nullopt,
        .wait = kProviderWait,
        .anthropic = openAI ? std::nullopt : key,
        .stop = stop,
        .maxBodyBytes = kLargestReply,
    });
    return readAIReply(op, provider, answer, scope, generation, stop);
}

json AccountService::readAIReply(const std::string& op, const std::string& provider,
                                 const Answer& answer, const std::string& scope,
                                 std::int64_t generation, const std::stop_token& stop) {
    const json& reply = answer.object;
    const int status = answer.response.status;
    // Counted before anything else: the provider charged for a reply that is discarded below.
    if (status == 200) {
        if (const std::string* model = textAt(reply, "model")) {
            meter(reply, *model, scope);
        }
    }
    if (stop.stop_requested()) {
        throw HttpClient::Cancelled();
    }
    {
        const std::lock_guard lock(mutex_);
        // Compared under the lock: a sign-in or sign-out during the request bumps the generation
        // or changes the scope, and the reply is dropped.
        if (generation != generation_ || currentScopeLocked() != scope) {
            fail(kAccountChanged);
        }
    }
    // Only the status number reaches the page.
    if (status != 200) {
        // The provider's error body stays here: it may quote the request, or part of the key.
        fail("Dịch vụ AI chưa hoàn tất yêu cầu (HTTP " + std::to_string(status) + ").");
    }
    if (op == "aiImage") {
        // An image reply with no usable base64 image falls through and is read as text instead.
        if (auto image = generatedImage(reply)) {
            return {{"image", "data:image/png;base64," + *image}};
        }
    }
    return {{"text", provider == ai::openai ? openAIText(reply) : anthropicText(reply)}};
}

}  // namespace quillory
