// The recording upload while the disk of the cache and the table runs full in the middle of a meeting
// and is freed again: on a small tmpfs of the test.
#include <cerrno>

#include "NvCommonLib/FileUtils.h"
#include "UploadSupport.h"
#include "nvtest/LogCapture.h"
#include "nvtest/SmallDisk.h"

using namespace uploadtest;

namespace {

const std::string kObject = "prod/v1/321cba.mp3";  // of the object id abc123

class UploadFullDiskTest : public UploadFixture {
protected:
    void SetUp() override {
        if (!disk.mounted()) GTEST_SKIP() << disk.reason();
        UploadFixture::SetUp();
        // The cache folder and the table on the small disk.
        dataHome = std::make_unique<nvtest::ScopedEnv>("XDG_DATA_HOME", disk.path());
        db = std::make_shared<OSSUploadDB>(disk.path() + "/meeting.db");
    }

    nvtest::SmallDisk disk{4 << 20};
    std::unique_ptr<nvtest::ScopedEnv> dataHome;
};

// The disk is full when part 1 has gone out: its position cannot be stored, yet the part goes once;
// the writes that find no room are dropped whole, and once room is back the meeting's object goes
// on with the later writes, every part once, in order.
TEST_F(UploadFullDiskTest, EveryPartOnceAndNoWriteTorn) {
    nvtest::LogCapture log;
    OSSUploader& u = createdUploader();
    u.start("abc123");
    ASSERT_EQ(u.rootPath(), FileUtils::userDataHome() + "/Qola/Cache");
    std::string expected = feed(u, 0, 601);
    disk.fill();
    feed(u, 601, 602);  // opens part 2, which gets no room, and sends part 1
    ASSERT_TRUE(nvtest::runUntil([&] { return oss().object(kObject).size() >= 6010; }));
    drained(u);
    drained(u);
    EXPECT_EQ(oss().appends().size(), 1u);
    EXPECT_TRUE(oss().object(kObject) == expected) << oss().object(kObject).size() << " bytes";
    EXPECT_EQ(u.writeError(), ENOSPC);

    disk.fill();  // whatever the sent part left free
    feed(u, 602, 650);
    EXPECT_EQ(u.writeError(), ENOSPC);
    disk.free();
    expected += feed(u, 650, 1300);  // part 2 from write 650 on, part 3 from write 1202 on
    EXPECT_EQ(u.writeError(), 0);
    ASSERT_EQ(stopAndWait(u), std::optional<bool>(true));
    EXPECT_TRUE(oss().object(kObject) == expected) << oss().object(kObject).size() << " bytes of " << expected.size();
    ASSERT_EQ(oss().appends().size(), 3u);
    EXPECT_EQ(oss().appends()[1].position, 6010);
    EXPECT_EQ(oss().appends()[2].position, 6010 + 5520);
    EXPECT_EQ(db->queryPositonById("321cba"), static_cast<std::int64_t>(expected.size()));
    EXPECT_TRUE(oss().problems().empty());
    // One line for the whole time without room, with its cause.
    EXPECT_EQ(log.count("OSSUploader feedData: write failed"), 1u) << log.text();
    EXPECT_EQ(log.count("No space left on device (errno " + std::to_string(ENOSPC) + ")"), 1u);
}

}  // namespace
