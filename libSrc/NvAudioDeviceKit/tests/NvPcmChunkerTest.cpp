/*
 * Tests how byte pieces of any length are cut into buffers of one fixed size. Pushed bytes fill a
 * buffer, full ones queue until taken, a flush releases the short rest, and buffers given back
 * supply storage for later ones. Reuse is observed through the addresses of the buffers' data.
 */
#include "NvAudioDeviceKit/NvPcmChunker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

namespace {

using Bytes = NvPcmChunker::Bytes;

// Byte values count up from the given start and wrap after 255, so lost, repeated or swapped bytes
// show in a comparison.
Bytes counting(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

}  // namespace

TEST(NvPcmChunker, CutsWhatArrivesIntoWholeBuffersInOrder) {
    // Pieces of 7, 7, 7 and 7 make 28 bytes: two buffers of 10, and the remaining 8 come out only
    // with a flush.
    const struct {
        const char* name;
        std::vector<std::size_t> pieces;  // what the server hands over, in turn
        bool flush;
        std::vector<std::size_t> buffers;
    } cases[] = {
        {"pieces of a buffer", {4, 4, 2}, false, {10}},
        {"one piece across buffers", {25}, false, {10, 10}},
        {"pieces across buffers", {7, 7, 7, 7}, false, {10, 10}},
        {"the rest at the end", {7, 7, 7, 7}, true, {10, 10, 8}},
        {"nothing left at the end", {10}, true, {10}},
        {"empty pieces", {0, 10, 0}, true, {10}},
    };
    for (const auto& c : cases) {
        NvPcmChunker chunker(10);
        Bytes all;
        std::uint8_t next = 0;
        for (std::size_t n : c.pieces) {
            const Bytes piece = counting(n, next);
            next = static_cast<std::uint8_t>(next + n);
            all.insert(all.end(), piece.begin(), piece.end());
            chunker.push(piece.data(), piece.size());
        }
        if (c.flush) chunker.flushPartial();
        Bytes joined;
        std::vector<std::size_t> sizes;
        while (auto b = chunker.take()) {
            sizes.push_back(b->size());
            joined.insert(joined.end(), b->begin(), b->end());
        }
        EXPECT_EQ(sizes, c.buffers) << c.name;
        // Compares with the start of the input only, because without a flush the rest stays in the
        // chunker: 20 of 28 bytes, for example.
        EXPECT_EQ(joined, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(joined.size()))) << c.name;
    }
}

TEST(NvPcmChunker, PushSaysWhenABufferIsFull) {
    NvPcmChunker chunker(10);
    const Bytes piece = counting(6);
    // Six bytes leave the buffer of 10 unfilled; six more complete it and put 2 into the next.
    EXPECT_FALSE(chunker.push(piece.data(), 6));
    EXPECT_TRUE(chunker.push(piece.data(), 6));
    EXPECT_EQ(chunker.waiting(), 1u);
    chunker.clear();
    EXPECT_EQ(chunker.waiting(), 0u);
    EXPECT_FALSE(chunker.take());
    chunker.flushPartial();
    EXPECT_FALSE(chunker.take());  // the partly filled buffer went with the clear
}

// Buffers given back are filled again: once running, cutting uses the same storage over and over.
TEST(NvPcmChunker, BuffersGivenBackAreReused) {
    NvPcmChunker chunker(100);
    const Bytes piece = counting(40);
    std::set<const std::uint8_t*> storage;
    // Fifty pushes of 40 bytes make 20 buffers of 100, yet they may occupy at most two storages.
    for (int i = 0; i < 50; ++i) {
        chunker.push(piece.data(), piece.size());
        while (auto b = chunker.take()) {
            storage.insert(b->data());
            chunker.giveBack(std::move(*b));
        }
    }
    EXPECT_LE(storage.size(), 2u);

    // A buffer the consumer kept (moved from) or shrank below the size is not taken back.
    NvPcmChunker other(10);
    other.push(piece.data(), 10);
    auto kept = other.take();
    // The storage now belongs to moved, which stays alive to the end, so a different address below
    // shows that the chunker no longer writes into it.
    Bytes moved = std::move(*kept);
    other.giveBack(std::move(*kept));
    Bytes small;
    other.giveBack(std::move(small));
    other.push(piece.data(), 10);
    auto b = other.take();
    ASSERT_TRUE(b);
    EXPECT_NE(b->data(), moved.data());
    EXPECT_EQ(*b, counting(10));
}
