// The locked value: its accesses from several threads, and what is destroyed outside its lock.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NvCommonLib/Locked.h"

namespace {

// A value whose destructor reads the locked value holding it: under the lock that would deadlock.
struct ReadsBackOnDestroy {
    Locked<std::shared_ptr<ReadsBackOnDestroy>>* owner = nullptr;
    bool* sawOther = nullptr;
    ~ReadsBackOnDestroy() {
        if (owner && sawOther) *sawOther = owner->get() != nullptr;
    }
};

}  // namespace

TEST(Locked, GetSetExchangeAndWith) {
    Locked<std::optional<std::string>> name;
    EXPECT_EQ(name.get(), std::nullopt);
    name.set("mic");
    EXPECT_EQ(name.get(), std::optional<std::string>("mic"));
    EXPECT_EQ(name.exchange("speaker"), std::optional<std::string>("mic"));
    EXPECT_EQ(name.with([](const auto& v) { return v->size(); }), 7u);
    name.with([](auto& v) { v->append("s"); });
    EXPECT_EQ(name.get(), std::optional<std::string>("speakers"));
    const Locked<int> fixed(5);
    EXPECT_EQ(fixed.with([](const int& v) { return v * 2; }), 10);
}

TEST(Locked, ChangesFromManyThreadsAreNotLost) {
    Locked<std::vector<int>> seen;
    Locked<long> sum(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                sum.with([](long& v) { ++v; });
                if (i == 0) seen.with([t](auto& v) { v.push_back(t); });
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(sum.get(), 8000);
    EXPECT_EQ(seen.get().size(), 8u);
}

TEST(Locked, AReplacedValueGoesAfterTheLockIsReleased) {
    Locked<std::shared_ptr<ReadsBackOnDestroy>> slot;
    bool sawOther = false;
    auto first = std::make_shared<ReadsBackOnDestroy>();
    first->owner = &slot;
    first->sawOther = &sawOther;
    slot.set(std::move(first));
    slot.set(std::make_shared<ReadsBackOnDestroy>());  // the first one's destructor reads the slot
    EXPECT_TRUE(sawOther);
    auto third = std::make_shared<ReadsBackOnDestroy>();
    third->owner = &slot;
    third->sawOther = &sawOther;
    sawOther = false;
    slot.set(third);
    third.reset();
    slot.exchange(nullptr).reset();  // destroyed by the caller, unlocked
    EXPECT_FALSE(sawOther);
}
