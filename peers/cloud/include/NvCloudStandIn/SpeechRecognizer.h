#pragma once
// Speech recognition for the stand-in's speech service (pocketsphinx, US English).
//
// SpeechRecognizer decodes one channel of 16-bit, 16 kHz audio synchronously: interim texts whenever
// the partial hypothesis changes, a final text when an utterance ends (the decoder's voice activity
// detection) or when the stream ends. StreamRecognition runs one recogniser per channel of an
// interleaved stream on a worker thread and hands the results back on the main thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SpeechRecognizer {
public:
    struct Event {
        bool final = false;
        std::string text;
        std::uint64_t beginMs = 0;  // from the first sample fed to this recogniser
        std::uint64_t endMs = 0;
    };

    // Loads the acoustic model, the language model and the dictionary from modelDir (pocketsphinx's
    // model folder: "en-us/en-us", "en-us/en-us.lm.bin", "en-us/cmudict-en-us.dict"); about a second.
    explicit SpeechRecognizer(const std::string& modelDir = defaultModelDir());
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer&) = delete;
    SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

    // Whether the models loaded; error() says why not. A recogniser that did not load yields nothing.
    bool ok() const;
    const std::string& error() const { return mError; }

    // Mono samples; the events they complete, in order.
    std::vector<Event> feed(const std::int16_t* samples, std::size_t count);
    // Ends the stream's current utterance: its final text, when it holds words.
    std::vector<Event> finish();

    static std::string defaultModelDir();

private:
    struct Decoder;
    std::uint64_t msAt(std::uint64_t samples) const { return samples / 16; }
    void finalize(std::vector<Event>& out);

    std::unique_ptr<Decoder> mDecoder;
    std::string mError;
    std::uint64_t mSamples = 0;         // samples fed so far
    std::uint64_t mUtteranceStart = 0;  // sample where the current utterance's speech was first seen
    bool mInUtterance = false;
    std::string mLastPartial;
};

class StreamRecognition {
public:
    struct Result {
        int channel = 0;
        SpeechRecognizer::Event event;
    };
    using ResultHandler = std::function<void(const Result&)>;
    using EndHandler = std::function<void()>;

    // Interleaved 16-bit little-endian audio of `channels` channels at 16 kHz. The models load on the
    // worker thread; the handlers run on the main thread, never after destruction.
    StreamRecognition(int channels, ResultHandler onResult, EndHandler onEnd,
                      std::string modelDir = SpeechRecognizer::defaultModelDir());
    ~StreamRecognition();
    StreamRecognition(const StreamRecognition&) = delete;
    StreamRecognition& operator=(const StreamRecognition&) = delete;

    void push(std::string bytes);
    // After the audio pushed so far has been recognised: each channel's pending final, then onEnd.
    // Audio pushed afterwards starts new utterances.
    void end();

private:
    struct Item {
        bool end = false;
        std::string bytes;
    };
    void run(const std::string& modelDir);
    void deliver(std::function<void()> task);

    const int mChannels;
    ResultHandler mOnResult;
    EndHandler mOnEnd;
    std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Item> mQueue;
    bool mStop = false;
    std::thread mWorker;
};
