/*
 * Checks the list of commands that were sent and still await a reply, with times passed in as
 * plain numbers so that no test has to wait. Adding a command returns a handle whose waiter the
 * sender can block on; the watchdog then walks the list and reports what to resend or give up. A
 * reply takes its entry out by type, and ending the waiter is a separate step. The later tests
 * cover how waiters end, by replacement, by detach, by clearing or from another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "NvDevice/PendingCommands.h"

namespace {

// The packet has no payload; the tests need only the index that the frame carries.
Bytes feedFrame(std::int16_t index) {
    return generateFrame(WREN_REPORT_ID, TYPE_UPGRADE_FEED, firmwarePacket(index, nullptr, 0), true);
}

// What the watchdog does with one command over time: sent at 0, walked at the given times.
TEST(PendingCommands, WatchdogWalks) {
    struct Case {
        const char* name;
        std::uint8_t maxRetry;
        std::vector<double> walks;
        std::vector<int> resendsPerWalk;  // resends in each walk; -1: given up in that walk
    };
    // An entry is due once a full 5 s have passed since it was sent or last resent: 4.999 does
    // nothing, 5.0 resends. With five resends allowed, the walks at 5 to 25 s use them up and the
    // one at 30 s gives up. A first walk at 40 s still causes one resend and not eight, as missed
    // periods are not made up for.
    const Case cases[] = {
        {"young: nothing", 5, {2.5, 4.999}, {0, 0}},
        {"due at 5 s, then 5 s after each resend", 5, {2.5, 5.0, 7.5, 10.0}, {0, 1, 0, 1}},
        {"five resends, given up at the sixth expiry", 5, {5, 10, 15, 20, 25, 30}, {1, 1, 1, 1, 1, -1}},
        {"one resend (light state)", 1, {5, 10}, {1, -1}},
        {"no resend allowed", 0, {5}, {-1}},
        {"a late walk resends once", 5, {40}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingCommands list;
        const CacheData added = list.add(TYPE_GET_VERSION, Bytes{1, 2}, c.maxRetry, 0.0);
        for (std::size_t i = 0; i < c.walks.size(); ++i) {
            const auto pass = list.check(c.walks[i]);
            if (c.resendsPerWalk[i] < 0) {
                ASSERT_TRUE(pass.givenUp.has_value());
                EXPECT_EQ(pass.givenUp->seq, added.seq);
                EXPECT_EQ(pass.givenUp->data, (Bytes{1, 2}));
                // Giving up also removes the entry, so a reply that comes later finds nothing to
                // take.
                EXPECT_TRUE(list.entries().empty());
            } else {
                EXPECT_FALSE(pass.givenUp.has_value());
                ASSERT_EQ(pass.resends.size(), static_cast<std::size_t>(c.resendsPerWalk[i]));
                for (const auto& r : pass.resends) EXPECT_EQ(r.data, (Bytes{1, 2}));
            }
        }
    }
}

// A walk stops at the first give-up; the entries after it wait for the next walk.
TEST(PendingCommands, WalkStopsAtTheFirstGiveUp) {
    PendingCommands list;
    list.add(TYPE_SET_LIGHT_STATE, {}, 0, 0.0);
    list.add(TYPE_GET_VERSION, {}, 5, 0.0);
    // Both entries are due at 5.0, but the first has no resend left and ends the walk. The second
    // walk at the same time then resends the version query, so it is delayed and not lost.
    auto first = list.check(5.0);
    ASSERT_TRUE(first.givenUp.has_value());
    EXPECT_EQ(first.givenUp->type, TYPE_SET_LIGHT_STATE);
    EXPECT_TRUE(first.resends.empty());
    auto second = list.check(5.0);
    EXPECT_FALSE(second.givenUp.has_value());
    ASSERT_EQ(second.resends.size(), 1u);
    EXPECT_EQ(second.resends[0].retryCount, 1);
    // Resent in that walk: young again, not resent twice at the same time.
    EXPECT_TRUE(list.check(5.0).resends.empty());
}

TEST(PendingCommands, OneEntryPerType) {
    PendingCommands list;
    const CacheData old = list.add(TYPE_GET_VERSION, {1}, 5, 0.0);
    list.add(WREN_GET_BATTERY, {2}, 5, 0.0);
    const CacheData fresh = list.add(TYPE_GET_VERSION, {3}, 5, 1.0);
    ASSERT_EQ(list.entries().size(), 2u);
    // The replaced entry is removed and the new one goes to the end, which puts the battery
    // command first.
    EXPECT_EQ(list.entries()[0].type, WREN_GET_BATTERY);
    EXPECT_EQ(list.entries()[1].data, (Bytes{3}));
    EXPECT_EQ(old.waiter->end(), CommandEnd::RELEASED);  // its sender does not wait for ever
    EXPECT_EQ(fresh.waiter->end(), CommandEnd::NONE);
    EXPECT_TRUE(fresh.data.empty());  // the handle leaves the frame in the list
}

// Which pending command a reply takes out.
TEST(PendingCommands, TakeByTypeAndAcceptance) {
    struct Case {
        const char* name;
        std::uint8_t type;
        std::optional<std::int16_t> ackIndex;  // a firmware-packet reply's index
        bool taken;
    };
    const Case cases[] = {
        {"the version query", TYPE_GET_VERSION, std::nullopt, true},
        {"a type with nothing pending", WREN_GET_ANC, std::nullopt, false},
        {"the packet waiting", TYPE_UPGRADE_FEED, 2, true},
        {"a late acknowledgement of packet 1", TYPE_UPGRADE_FEED, 1, false},
        {"an index never sent", TYPE_UPGRADE_FEED, 9, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingCommands list;
        list.add(TYPE_GET_VERSION, {}, 5, 0.0);
        const CacheData packet = list.add(TYPE_UPGRADE_FEED, feedFrame(2), 5, 0.0);
        std::function<bool(const CacheData&)> accepts;
        // Without an index the function stays empty and the type alone decides. With one, the
        // index stored in the waiting frame must match: packet 2 is pending, so a reply for 1 or 9
        // leaves both entries in place.
        if (c.ackIndex) accepts = [&](const CacheData& e) { return sentPacketIndex(e.data) == *c.ackIndex; };
        const auto taken = list.take(c.type, accepts);
        EXPECT_EQ(taken.has_value(), c.taken);
        EXPECT_EQ(list.entries().size(), c.taken ? 1u : 2u);
        EXPECT_EQ(packet.waiter->end(), CommandEnd::NONE);  // taking out ends nothing by itself
    }
}

TEST(PendingCommands, SentCommandsAndEnds) {
    PendingCommands list;
    const CacheData a = list.add(TYPE_GET_VERSION, {}, 5, 0.0);
    const CacheData b = list.add(WREN_GET_ANC, {}, 5, 0.0);
    EXPECT_EQ(list.findSent(TYPE_GET_VERSION), nullptr);  // still being written
    list.markSent(a.seq);
    ASSERT_NE(list.findSent(TYPE_GET_VERSION), nullptr);

    // Ending the waiters keeps the entries in the list; removing them takes a separate call.
    list.finishAll(CommandEnd::DETACHED);
    EXPECT_EQ(a.waiter->end(), CommandEnd::DETACHED);
    EXPECT_EQ(list.entries().size(), 2u);
    EXPECT_EQ(b.waiter->wait(), CommandEnd::DETACHED);  // passes at once
    EXPECT_FALSE(b.waiter->finish(CommandEnd::ANSWERED));  // the first end counts

    const CacheData c = list.add(TYPE_UPGRADE_END, {}, 5, 0.0);
    list.remove(b.seq);
    // Two entries were left after the detach, a third was added and b removed, so a and c remain.
    EXPECT_EQ(list.entries().size(), 2u);
    list.clear(CommandEnd::RELEASED);
    EXPECT_TRUE(list.entries().empty());
    EXPECT_EQ(c.waiter->end(), CommandEnd::RELEASED);
}

TEST(PendingCommands, WaitEndsWhenAnotherThreadFinishes) {
    auto waiter = std::make_shared<CommandWait>();
    std::thread t([waiter] { waiter->finish(CommandEnd::ANSWERED); });
    // The result must be the same whether the other thread finishes before this call or during it,
    // so an end that came first must not be missed.
    EXPECT_EQ(waiter->wait(), CommandEnd::ANSWERED);
    t.join();
}

}  // namespace
