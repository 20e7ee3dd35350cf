/*
 * Turns live audio into partial and final text with pocketsphinx. SpeechRecognizer wraps one
 * decoder for one channel and keeps time by counting samples; StreamRecognition splits interleaved
 * audio and feeds a recognizer per channel on a worker thread. Audio and end marks enter through
 * one mutex-guarded queue, so an end is handled after the audio pushed before it. Results and the
 * end notice go back through MainQueue, which keeps the handlers off the worker.
 */
#include "NvCloudStandIn/SpeechRecognizer.h"

#include <pocketsphinx.h>

#include <cstring>

#include "NvCommonLib/MainQueue.h"
#include "NvCommonLib/NvLog.h"

#ifndef NV_POCKETSPHINX_MODEL_DIR
#define NV_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

// Either pointer may still be null, so a half-built decoder cleans up after itself when the
// constructor gives up early.
struct SpeechRecognizer::Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    ~Decoder() {
        if (ps) ps_free(ps);
        if (config) cmd_ln_free_r(config);
    }
};

std::string SpeechRecognizer::defaultModelDir() { return NV_POCKETSPHINX_MODEL_DIR; }

SpeechRecognizer::SpeechRecognizer(const std::string& modelDir) {
    const std::string hmm = modelDir + "/en-us/en-us";
    const std::string lm = modelDir + "/en-us/en-us.lm.bin";
    const std::string dict = modelDir + "/en-us/cmudict-en-us.dict";
    // Stays local until every step has worked. On failure mDecoder remains null, which makes ok()
    // false and feed() return nothing, and mError tells why.
    auto decoder = std::make_unique<Decoder>();
    // The decoder's own log goes nowhere: it is long and says nothing a caller needs.
    decoder->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                  dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!decoder->config) {
        mError = "the speech models under " + modelDir + " could not be configured";
        return;
    }
    decoder->ps = ps_init(decoder->config);
    if (!decoder->ps) {
        mError = "the speech models under " + modelDir + " could not be loaded";
        return;
    }
    if (ps_start_utt(decoder->ps) < 0) {
        mError = "the decoder did not start";
        return;
    }
    mDecoder = std::move(decoder);
}

SpeechRecognizer::~SpeechRecognizer() = default;

bool SpeechRecognizer::ok() const { return mDecoder != nullptr; }

// Needs a live decoder. The utterance is ended before the text is read, so that the hypothesis is
// the final one, and a new utterance is started at once because the next feed needs one open.
// Clearing mLastPartial lets the next utterance begin with the same words without being taken for
// a repeat.
void SpeechRecognizer::finalize(std::vector<Event>& out) {
    ps_end_utt(mDecoder->ps);
    const char* hyp = ps_get_hyp(mDecoder->ps, nullptr);
    if (hyp && *hyp) out.push_back({true, hyp, msAt(mUtteranceStart), msAt(mSamples)});
    ps_start_utt(mDecoder->ps);
    mInUtterance = false;
    mLastPartial.clear();
}

std::vector<SpeechRecognizer::Event> SpeechRecognizer::feed(const std::int16_t* samples, std::size_t count) {
    std::vector<Event> out;
    if (!mDecoder || count == 0) return out;
    // An utterance is taken to begin where the chunk that revealed it began. With chunks of 1600
    // samples, speech first noticed in the third one starts at sample 3200.
    const std::uint64_t before = mSamples;
    // The two FALSE arguments ask for the search to run now and say that this block isn't a whole
    // utterance.
    ps_process_raw(mDecoder->ps, samples, count, FALSE, FALSE);
    mSamples += count;
    const bool inSpeech = ps_get_in_speech(mDecoder->ps) != 0;
    if (inSpeech && !mInUtterance) {
        mInUtterance = true;
        mUtteranceStart = before;
    }
    if (!mInUtterance) return out;
    if (!inSpeech) {
        finalize(out);
        return out;
    }
    const char* hyp = ps_get_hyp(mDecoder->ps, nullptr);
    // The decoder repeats its current guess after every chunk, so only a changed text is reported.
    if (hyp && *hyp && mLastPartial != hyp) {
        mLastPartial = hyp;
        out.push_back({false, hyp, msAt(mUtteranceStart), msAt(mSamples)});
    }
    return out;
}

// Closes speech that the end of the stream cut off. Outside an utterance there is nothing to
// report, and feeding may go on afterwards.
std::vector<SpeechRecognizer::Event> SpeechRecognizer::finish() {
    std::vector<Event> out;
    if (mDecoder && mInUtterance) finalize(out);
    return out;
}

// ---- StreamRecognition ----

StreamRecognition::StreamRecognition(int channels, ResultHandler onResult, EndHandler onEnd, std::string modelDir)
    : mChannels(channels < 1 ? 1 : channels), mOnResult(std::move(onResult)), mOnEnd(std::move(onEnd)) {
    // Started in the body, once the channel count and handlers that the worker relies on are set.
    mWorker = std::thread([this, dir = std::move(modelDir)] { run(dir); });
}

// The worker is joined before the alive flag is cleared, since it may post results until it stops.
// Audio still in the queue is discarded, but a chunk being decoded is finished first, so this can
// block for that long.
StreamRecognition::~StreamRecognition() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
    }
    mWake.notify_all();
    if (mWorker.joinable()) mWorker.join();
    *mAlive = false;
}

void StreamRecognition::push(std::string bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back({false, std::move(bytes)});
    }
    mWake.notify_one();
}

void StreamRecognition::end() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back({true, {}});
    }
    mWake.notify_one();
}

void StreamRecognition::deliver(std::function<void()> task) {
    // The alive flag is read and cleared on the main thread only, so a task either runs whole
    // before destruction or not at all.
    MainQueue::post([alive = std::weak_ptr<bool>(mAlive), task = std::move(task)] {
        auto flag = alive.lock();
        if (flag && *flag) task();
    });
}

namespace {
// A channel gets its decoder (about a second to load) at its first sound: one that stays digitally
// silent, as the computer's sound often does, costs nothing.
constexpr int kSoundLevel = 64;

bool hasSound(const std::vector<std::int16_t>& samples) {
    for (std::int16_t s : samples) {
        if (s >= kSoundLevel || s <= -kSoundLevel) return true;
    }
    return false;
}
}  // namespace

// Takes one item at a time and decodes it outside the lock, so push never waits for the
// recognizer.
void StreamRecognition::run(const std::string& modelDir) {
    struct Channel {
        std::unique_ptr<SpeechRecognizer> recognizer;
        std::uint64_t skippedMs = 0;  // silence before the decoder was made
        std::vector<std::int16_t> samples;
    };
    std::vector<Channel> channels(static_cast<std::size_t>(mChannels));
    bool usable = true;
    // With two channels a frame is 4 bytes. If 10 bytes are pending, 2 frames are used and 2 bytes
    // wait for the next chunk.
    const std::size_t frameBytes = 2 * static_cast<std::size_t>(mChannels);
    std::string pending;  // a partial frame carried to the next chunk
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mStop || !mQueue.empty(); });
            if (mStop) return;
            item = std::move(mQueue.front());
            mQueue.pop_front();
        }
        std::vector<Result> results;
        // A recognizer counts from the first sample it was given, so the silence skipped before
        // that is added to bring its times back to the stream's.
        auto collect = [&results, &channels](std::size_t c, std::vector<SpeechRecognizer::Event> events) {
            for (auto& e : events) {
                e.beginMs += channels[c].skippedMs;
                e.endMs += channels[c].skippedMs;
                results.push_back({static_cast<int>(c), std::move(e)});
            }
        };
        if (!item.end) {
            pending += item.bytes;
            const std::size_t frames = pending.size() / frameBytes;
            for (std::size_t c = 0; c < channels.size(); ++c) {
                auto& samples = channels[c].samples;
                samples.resize(frames);
                // Copies bytewise because the string's data need not be aligned for 16-bit access.
                // In stereo, frame 3 of channel 1 is at byte 14.
                for (std::size_t f = 0; f < frames; ++f) std::memcpy(&samples[f], pending.data() + f * frameBytes + c * 2, 2);
            }
            pending.erase(0, frames * frameBytes);
            for (std::size_t c = 0; usable && c < channels.size(); ++c) {
                auto& channel = channels[c];
                if (!channel.recognizer) {
                    if (!hasSound(channel.samples)) {
                        // At 16 samples per millisecond, a silent chunk of 1600 frames adds 100
                        // ms.
                        channel.skippedMs += frames / 16;
                        continue;
                    }
                    channel.recognizer = std::make_unique<SpeechRecognizer>(modelDir);
                    if (!channel.recognizer->ok()) {
                        NvLog::e("cloud stand-in: speech recognition unavailable: " + channel.recognizer->error());
                        // One failed load turns recognition off for all channels, but the queue is
                        // still emptied and the end notice still posted.
                        usable = false;
                        break;
                    }
                }
                collect(c, channel.recognizer->feed(channel.samples.data(), frames));
            }
        } else {
            pending.clear();
            for (std::size_t c = 0; usable && c < channels.size(); ++c) {
                if (channels[c].recognizer) collect(c, channels[c].recognizer->finish());
            }
        }
        for (auto& r : results) {
            deliver([this, r = std::move(r)] {
                if (mOnResult) mOnResult(r);
            });
        }
        if (item.end) {
            deliver([this] {
                if (mOnEnd) mOnEnd();
            });
        }
    }
}
