// Random and mutated replies and event streams fed to every dialect's parsers:
// whatever a server sends, the outcome is a value or a standard exception,
// never a crash. Fixed seed and count, so a run is repeatable and bounded.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../src/http/schema_dialect.hpp"
#include "tovaline/core/json.hpp"
#include "tovaline/http/sse.hpp"

namespace tovaline::http {
namespace {

constexpr unsigned kSeed = 20260416;
constexpr int kInputsPerDialect = 3000;

// Real shapes of each dialect's replies and stream events, the mutations' starting points.
const std::vector<std::string> kSamples = {
    R"({"choices":[{"message":{"role":"assistant","content":"hi","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":1}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":1}})",
    R"({"choices":[{"index":0,"delta":{"content":"x","tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
    R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"t"}]}]}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})",
    R"({"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{"x":[1,2]}}}]},"finishReason":"STOP"}]})",
    R"({"error":{"message":"bad","type":"x"}})",
    "[DONE]",
};
const char* const kEventNames[] = {"message", "error", "message_start", "content_block_start", "content_block_delta",
                                   "message_stop", "response.output_text.delta", "response.completed"};
const char kPieces[] = "{}[]\":,0123456789.eE-+ \\\nabtrufnl";

std::string mutated(std::mt19937& random) {
    std::string text = kSamples[random() % kSamples.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < edits && !text.empty(); ++i) {
        const std::size_t at = random() % text.size();
        const char piece = kPieces[random() % (sizeof kPieces - 1)];
        switch (random() % 4) {
            case 0: text[at] = piece; break;
            case 1: text.insert(at, 1, piece); break;
            case 2: text.erase(at, 1 + random() % 4); break;
            default: text.insert(at, std::string(random() % 1500, piece == '[' ? '[' : '{')); break;
        }
    }
    return text;
}

void feed_stream(const Dialect& dialect, std::mt19937& random) {
    const auto decoder = dialect.stream_decoder();
    const TextSink ignore = [](const std::string&) {};
    http::SSEParser parser(1 << 16, [&](const http::SSEEvent& event) {
        if (!decoder->finished()) decoder->on_event(event, ignore);
    });
    std::string bytes;
    const int events = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < events; ++i) {
        bytes += std::string("event: ") + kEventNames[random() % std::size(kEventNames)] + "\n";
        // One event's data split over several lines, as a server may send it.
        std::string data = mutated(random);
        for (std::size_t at = 0; at < data.size(); at += 1 + random() % 64) bytes += "data: " + data.substr(at, 64) + "\n";
        bytes += "\n";
    }
    for (std::size_t at = 0; at < bytes.size(); at += 1 + random() % 97) parser.feed(std::string_view(bytes).substr(at, 97));
    parser.finish();
    (void)decoder->result();
}

TEST(WireFuzz, EveryDialectSurvivesRandomRepliesAndStreams) {
    for (const Dialect* dialect :
         {&openai_chat_dialect(), &openai_responses_dialect(), &claude_dialect(), &gemini_dialect()}) {
        std::mt19937 random(kSeed);
        for (int i = 0; i < kInputsPerDialect; ++i) {
            try {
                const json reply = parse_json(mutated(random));
                (void)dialect->parse_reply(reply);
            } catch (const std::exception&) {
                // Refused with a message: what must hold is that nothing crashed.
            }
            try {
                feed_stream(*dialect, random);
            } catch (const std::exception&) {
            }
        }
    }
}

}  // namespace
}  // namespace tovaline::http
