#pragma once
// An input-recorder host driven by the test: scripted create and start results, and audio fed by
// the test (on its own thread or on one of the test's "audio" threads).
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "AudioCore/CAPlayThroughHost.h"

class ScriptedHost : public CAPlayThroughHost {
public:
    explicit ScriptedHost(double rate) : mRate(rate) {}

    // The results of the next Create calls (0 once the script is used up) and of Start.
    void scriptCreate(std::vector<int> statuses) {
        std::lock_guard lk(mMutex);
        mCreateScript.assign(statuses.begin(), statuses.end());
    }
    void scriptStart(int status) {
        std::lock_guard lk(mMutex);
        mStartStatus = status;
    }
    // The constant sample value of the runs that start from now on (see feedConstant).
    void setNextValue(float value) {
        std::lock_guard lk(mMutex);
        mNextValue = value;
    }

    // Hands the samples to the recorder's data callback when running; like a real host, Stop waits
    // for a callback in progress.
    void feed(const float* samples, std::size_t frames) {
        std::lock_guard lk(mMutex);
        if (!mRunning || !mData) return;
        mData(samples, static_cast<std::uint32_t>(frames), mSampleTime);
        mSampleTime += static_cast<std::int64_t>(frames);
    }
    void feed(const std::vector<float>& samples) { feed(samples.data(), samples.size()); }
    // frames samples of the value of the current run.
    void feedConstant(std::size_t frames) {
        std::lock_guard lk(mMutex);
        if (!mRunning || !mData) return;
        mBuffer.assign(frames, mValue);
        mData(mBuffer.data(), static_cast<std::uint32_t>(frames), mSampleTime);
        mSampleTime += static_cast<std::int64_t>(frames);
    }

    // Frames of the current run's value that Stop delivers before it returns, as a stream hands over
    // its last fragment while it is being stopped.
    void deliverOnStop(std::size_t frames) {
        std::lock_guard lk(mMutex);
        mStopFrames = frames;
    }
    // The capture starts again within a run, as a stream does after a failure or at a new rate: the
    // owner hears (false, old format), then (true, new format).
    void restartAt(double rate) {
        std::lock_guard lk(mMutex);
        if (!mRunning) return;
        if (mState) mState(false, CAStreamBasicDescription::floatMono(mRate));
        mRate = rate;
        if (mState) mState(true, CAStreamBasicDescription::floatMono(mRate));
    }

    std::vector<std::string> calls() const {
        std::lock_guard lk(mMutex);
        return mCalls;
    }

    int Create(std::uint32_t deviceId) override {
        std::lock_guard lk(mMutex);
        mCalls.push_back("Create " + std::to_string(deviceId));
        mHasRecorder = true;
        mRunning = false;
        mState = nullptr;
        mData = nullptr;
        if (mCreateScript.empty()) return 0;
        const int s = mCreateScript.front();
        mCreateScript.pop_front();
        return s;
    }
    void Destroy() override {
        std::lock_guard lk(mMutex);
        mCalls.push_back("Destroy");
        mHasRecorder = false;
        mRunning = false;
        mState = nullptr;
        mData = nullptr;
    }
    void SetBlocks(StateBlock stateBlock, DataBlock dataBlock) override {
        std::lock_guard lk(mMutex);
        if (!mHasRecorder) return;
        mState = std::move(stateBlock);
        mData = std::move(dataBlock);
    }
    int Start() override {
        std::lock_guard lk(mMutex);
        mCalls.push_back("Start");
        if (!mHasRecorder || mRunning) return 0;
        if (mStartStatus != 0) return mStartStatus;
        mRunning = true;
        mValue = mNextValue;
        if (mState) mState(true, CAStreamBasicDescription::floatMono(mRate));
        return 0;
    }
    int Stop() override {
        std::lock_guard lk(mMutex);
        mCalls.push_back("Stop");
        if (!mRunning) return 0;
        if (mStopFrames > 0 && mData) {
            mBuffer.assign(mStopFrames, mValue);
            mData(mBuffer.data(), static_cast<std::uint32_t>(mStopFrames), mSampleTime);
            mSampleTime += static_cast<std::int64_t>(mStopFrames);
        }
        mRunning = false;
        if (mState) mState(false, CAStreamBasicDescription::floatMono(mRate));
        return 0;
    }
    bool HasRecorder() const override {
        std::lock_guard lk(mMutex);
        return mHasRecorder;
    }
    bool IsRunning() const override {
        std::lock_guard lk(mMutex);
        return mRunning;
    }

private:
    mutable std::mutex mMutex;
    double mRate;
    std::size_t mStopFrames = 0;
    std::deque<int> mCreateScript;
    int mStartStatus = 0;
    bool mHasRecorder = false;
    bool mRunning = false;
    StateBlock mState;
    DataBlock mData;
    std::int64_t mSampleTime = 0;
    float mNextValue = 0;
    float mValue = 0;
    std::vector<float> mBuffer;
    std::vector<std::string> mCalls;
};
