/*
 * Encodes a file of raw PCM to MP3 block by block and, with DEBUG_SAVE_MP3 set, appends the result
 * to a file in the cache folder. convert checks the input, makes the encoder and the output when
 * they are not there yet and keeps both for later calls, then feeds, flushes and writes. message
 * carries the error text on failure and the output path on success.
 */
#include "AudioCore/DebugMP3Convert.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"

bool DebugMP3Convert::convert(const std::string& path, std::string& message) {
    mOfflineReadIO.reset(std::fopen(path.c_str(), "rb"));
    if (!mOfflineReadIO) {
        message = "cannot open " + path + ": " + std::strerror(errno);
        NvLog::e("DebugMP3Convert " + message);
        return false;
    }
    struct stat st {};
    // fopen can succeed on a directory or a pipe, but only a regular file has a size that tells
    // how much to read.
    if (fstat(fileno(mOfflineReadIO.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        message = "cannot read " + path + ": not a regular file";
        NvLog::e("DebugMP3Convert " + message);
        mOfflineReadIO.reset();
        return false;
    }

    // The encoder is reused, since its flush opens a new stream for the next file.
    if (!mMp3Encoder) {
        mMp3Encoder = std::make_unique<AudioEncoder>();
        mMp3Encoder->createWithSamplete(16000, 1);
    }
    if (!mMp3Encoder->isLoaded()) {
        message = "the MP3 encoder could not be set up";
        NvLog::e("DebugMP3Convert " + message);
        return false;
    }
    if (DEBUG_SAVE_MP3 && !mMp3DebugFile) {
        mOutputPath = FileUtils::createCacheFile(OUTPUT_NAME);
        // Append mode with a handle that stays open: a later conversion adds its data after the
        // earlier one.
        if (mOutputPath) mMp3DebugFile.reset(std::fopen(mOutputPath->c_str(), "ab"));
        if (!mMp3DebugFile) {
            message = "cannot create the output file " + mOutputPath.value_or(std::string(OUTPUT_NAME)) + " in the cache folder";
            NvLog::e("DebugMP3Convert " + message);
            mOutputPath.reset();
            return false;
        }
    }

    const auto total = static_cast<std::uint64_t>(st.st_size);
    NvLog::i("DebugMP3Convert file len = " + std::to_string(total));
    std::fseek(mOfflineReadIO.get(), 0, SEEK_SET);

    std::vector<std::uint8_t> block(READ_SIZE);
    std::uint64_t remaining = total;
    while (remaining >= 1) {
        const std::size_t want = remaining < READ_SIZE ? static_cast<std::size_t>(remaining) : READ_SIZE;
        // Counted down by what is asked for, so the loop stays within the size taken at the start
        // even if the file grows meanwhile.
        remaining -= want;
        NvLog::i("DebugMP3Convert buffLen = " + std::to_string(want));
        const std::size_t got = std::fread(block.data(), 1, want, mOfflineReadIO.get());
        // A read error fails the conversion, while a file that has become shorter just ends the
        // loop and what was read is still finished.
        if (got == 0) {
            if (std::ferror(mOfflineReadIO.get())) {
                message = "cannot read " + path;
                NvLog::e("DebugMP3Convert " + message);
                // The result is dropped on purpose: the flush empties the encoder, so the next
                // file does not begin with the tail of this one.
                mMp3Encoder->flush();
                return false;
            }
            NvLog::w("DebugMP3Convert break, no data left!!!");
            break;
        }
        NvLog::i("DebugMP3Convert buff len = " + std::to_string(got));
        // No bytes is not an error here: the encoder may still be gathering samples for a frame.
        if (auto mp3 = mMp3Encoder->feed(AudioEncoder::TYPE_MERGED, block.data(), got)) {
            if (!write(*mp3, message)) return false;
        }
    }
    if (auto mp3 = mMp3Encoder->flush()) {
        NvLog::i("DebugMP3Convert flush");
        if (!write(*mp3, message)) return false;
    }
    // fwrite may leave data in the stdio buffer, so a full disk can show up only at this point.
    if (mMp3DebugFile && std::fflush(mMp3DebugFile.get()) != 0) {
        message = "cannot write " + mOutputPath.value_or(std::string(OUTPUT_NAME));
        return false;
    }
    message = mOutputPath.value_or(std::string());
    return true;
}

bool DebugMP3Convert::write(const AudioEncoder::Bytes& bytes, std::string& message) {
    if (!DEBUG_SAVE_MP3 || !mMp3DebugFile) return true;
    std::fseek(mMp3DebugFile.get(), 0, SEEK_END);
    if (std::fwrite(bytes.data(), 1, bytes.size(), mMp3DebugFile.get()) != bytes.size()) {
        message = "cannot write " + mOutputPath.value_or(std::string(OUTPUT_NAME));
        NvLog::e("DebugMP3Convert " + message);
        mMp3Encoder->flush();
        return false;
    }
    return true;
}
