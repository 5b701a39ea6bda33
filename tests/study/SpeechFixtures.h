#pragma once

// Recordings for the transcription tests, made at test time: speech from flite, converted with
// gst-launch-1.0, and WAV files put together sample by sample.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Base64.h"
#include "core/CStrings.h"
#include "core/Files.h"

extern char** environ;

namespace quillory::testing {

// A sentence flite says clearly enough for the generic English model.
inline constexpr const char* kSentence =
    "The students read their notes every evening and they review the lecture before the exam "
    "on Monday morning.";

// Runs a program (found on PATH) and waits for it; throws when it cannot run or fails.
inline void runProgram(std::vector<std::string> arguments) {
    auto argv = cStrings(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, arguments[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot run " + arguments[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& argument : arguments) {
            line += argument + " ";
        }
        throw std::runtime_error("failed: " + line);
    }
}

// flite's 16 kHz mono speech of `text` as a WAV file.
inline void speak(const std::string& text, const std::filesystem::path& wav) {
    runProgram({"flite", "-voice", "kal16", "-t", text, "-o", wav.string()});
}

// `source` (any file GStreamer reads) converted by the gst-launch-1.0 elements `encode`
// (e.g. {"audio/x-raw,rate=48000,channels=1", "wavenc"}; properties after a space) into
// `target`.
inline void convert(const std::filesystem::path& source, std::vector<std::string> encode,
                    const std::filesystem::path& target) {
    std::vector<std::string> arguments = {"gst-launch-1.0",
                                          "-q",
                                          "filesrc",
                                          "location=" + source.string(),
                                          "!",
                                          "decodebin",
                                          "!",
                                          "audioconvert",
                                          "!",
                                          "audioresample"};
    for (const auto& element : encode) {
        arguments.push_back("!");
        // An element and its properties: "avenc_aac bitrate=48000".
        std::size_t at = 0;
        for (std::size_t space; (space = element.find(' ', at)) != std::string::npos;
             at = space + 1) {
            arguments.push_back(element.substr(at, space - at));
        }
        arguments.push_back(element.substr(at));
    }
    arguments.insert(arguments.end(), {"!", "filesink", "location=" + target.string()});
    runProgram(std::move(arguments));
}

inline std::string readFile(const std::filesystem::path& file) {
    return files::readAll(file);
}

// The 16-bit samples of a mono PCM WAV file (its "data" chunk).
inline std::vector<std::int16_t> wavSamples(const std::filesystem::path& file) {
    const std::string bytes = readFile(file);
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
            std::vector<std::int16_t> samples(count);
            std::memcpy(samples.data(), bytes.data() + at + 8, count * 2);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + file.string());
}

// A 16-bit PCM WAV file of interleaved `samples`.
inline std::string wavFile(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                           std::uint16_t channels) {
    std::string out;
    const auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    out += "RIFF";
    put(36 + dataBytes, 4);
    out += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2u, 4);
    put(channels * 2u, 2);
    put(16, 2);
    out += "data";
    put(dataBytes, 4);
    out.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
    return out;
}

inline std::string dataUrl(const std::string& subtype, const std::string& bytes) {
    return "data:audio/" + subtype + ";base64," + base64::encode(bytes);
}

// The words of a text, lower-case, without punctuation.
inline std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (const char c : text + " ") {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!word.empty()) {
                out.push_back(std::exchange(word, {}));
            }
        } else if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '\'') {
            word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// How many of the words of `said` the recognised `heard` contains.
inline std::size_t wordsHeard(const std::string& said, const std::string& heard) {
    const std::vector<std::string> found = words(heard);
    const std::set<std::string> known(found.begin(), found.end());
    std::size_t count = 0;
    for (const auto& word : words(said)) {
        count += known.contains(word) ? 1 : 0;
    }
    return count;
}

}  // namespace quillory::testing
