/*
 * Makes client tokens with a fresh RSA key pair and decrypts them to see what they carry. The
 * fixture writes the pair with the openssl command, hands the public half to NvClientToken and
 * keeps the private half for decrypt(). The public key is process-wide state, so it is set before
 * each test and cleared after it. The tests cover the plain text, the percent-encoding, the
 * failures and the key read from the resource directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "NvCommonLib/NvRSA.h"
#include "NvCommonLib/Script.h"
#include "NvMeetingKit/NvClientToken.h"
#include "NvMeetingKit/NvMeetingKit.h"
#include "nvtest/NvTest.h"

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point at(std::chrono::milliseconds sinceEpoch) { return Clock::time_point(sinceEpoch); }

std::string percentDecoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound lets an escape at the very end through: in "%3D" i is 0 and 2 < 3. A percent
        // sign must be followed by two hex digits, as stoi throws when it finds no digit.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A key pair of our own: the public key is given to the token maker, the private key decrypts.
class ClientToken : public ::testing::Test {
protected:
    void SetUp() override {
        // The 2048-bit size fixes the cipher block at 256 bytes, on which the token lengths
        // checked below depend.
        ASSERT_TRUE(Script::exec({"openssl", "genrsa", "-traditional", "-out", dir.file("private.pem"), "2048"}).succeeded());
        ASSERT_TRUE(Script::exec({"openssl", "rsa", "-in", dir.file("private.pem"), "-pubout", "-out", dir.file("public.pem")})
                        .succeeded());
        publicPem = nvtest::readFile(dir.file("public.pem"));
        privateKey = KyrKeyLoader().loadRSAPEMPrivateKey(nvtest::readFile(dir.file("private.pem")));
        ASSERT_TRUE(privateKey);
        NvClientToken::setPublicKey(publicPem);
    }
    void TearDown() override { NvClientToken::setPublicKey(std::nullopt); }

    std::string decrypt(const std::string& base64) {
        auto cipher = KyrBase64::dataFromBase64String(base64);
        // Failures come back as marker texts, so the caller's comparison shows which step went
        // wrong.
        if (!cipher) return "<not base64>";
        auto plain = KyrCryptor().decryptData(*cipher, *privateKey);
        if (!plain) return "<does not decrypt>";
        return std::string(plain->begin(), plain->end());
    }

    nvtest::TempDir dir;
    std::string publicPem;
    std::shared_ptr<KyrPrivateKey> privateKey;
};

}  // namespace

TEST_F(ClientToken, DecryptsToUserAndWholeSeconds) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds date;
        std::string user;
        std::string plain;
    };
    // The plain text is #user#seconds#, with the milliseconds divided by 1000 and cut toward zero:
    // -500 gives 0 and -100500 gives -100. A # inside the user is not escaped, and 2147483647 is
    // the largest second that fits 32 signed bits.
    const Case cases[] = {
        {milliseconds(1'700'000'000'900), "10086", "#10086#1700000000#"},  // 0.9 s gives the second below
        {milliseconds(1'700'000'000'000), "", "##1700000000#"},
        {milliseconds(0), "u", "#u#0#"},
        {milliseconds(-500), "u", "#u#0#"},                                // toward zero
        {milliseconds(-100'500), "u", "#u#-100#"},
        {milliseconds(2'147'483'647'000), "u", "#u#2147483647#"},
        {milliseconds(1'700'000'000'000), "用户 #1", "#用户 #1#1700000000#"},
    };
    for (const auto& c : cases) {
        auto token = NvClientToken::signa(at(c.date), c.user, false);
        ASSERT_TRUE(token) << c.plain;
        // Base64 turns 256 bytes into 86 groups of four characters, which is 344.
        EXPECT_EQ(token->size(), 344u);
        EXPECT_EQ(decrypt(*token), c.plain);
    }
    // The same input must encrypt differently each time, so tokens can't be compared with a stored
    // value; they have to be decrypted.
    EXPECT_NE(NvClientToken::signa(at(milliseconds(0)), "u", false), NvClientToken::signa(at(milliseconds(0)), "u", false));
    const auto facade = NvMeetingKit::signa(at(milliseconds(7'000)), "9", false);
    ASSERT_TRUE(facade);
    EXPECT_EQ(decrypt(*facade), "#9#7#");
}

TEST_F(ClientToken, PercentEncodedUnlessAskedNotTo) {
    // Each pass gets a new ciphertext, so the characters that need escaping fall in other places.
    for (int i = 0; i < 4; ++i) {
        auto encoded = NvClientToken::signa(at(std::chrono::milliseconds(7'000)), "42");  // encode is the default
        ASSERT_TRUE(encoded);
        EXPECT_EQ(encoded->find_first_of("+/="), std::string::npos) << *encoded;
        // 256 bytes of ciphertext always end in two padding characters.
        EXPECT_EQ(encoded->substr(encoded->size() - 6), "%3D%3D");
        const auto plain = percentDecoded(*encoded);
        EXPECT_EQ(plain.size(), 344u);
        EXPECT_EQ(decrypt(plain), "#42#7#");
    }
    auto raw = NvClientToken::signa(at(std::chrono::milliseconds(7'000)), "42", false);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->substr(raw->size() - 2), "==");
}

TEST_F(ClientToken, FailsInsteadOfGivingAnEmptyToken) {
    using std::chrono::milliseconds;
    // One second past the largest 32-bit value, and on the next line one second below the
    // smallest: both must give no token instead of a wrapped time.
    EXPECT_FALSE(NvClientToken::signa(at(milliseconds(2'147'483'648'000)), "u", false)) << "past 2038";
    EXPECT_FALSE(NvClientToken::signa(at(milliseconds(-2'147'483'649'000)), "u", false));

    nvtest::TempDir emptyResources;
    nvtest::ScopedEnv resources("CANTORADESK_RESOURCES", emptyResources.path());
    // Dropping the key set by the fixture makes the lookup go to the resource directory, which is
    // empty here.
    NvClientToken::setPublicKey(std::nullopt);
    EXPECT_EQ(NvClientToken::publicKey(), "");
    EXPECT_FALSE(NvClientToken::signa(Clock::now(), "u"));
    EXPECT_FALSE(NvMeetingKit::signa(Clock::now(), "u", false)) << "the facade's token fails the same way";
    // The PEM frame is well formed, but AAAA decodes to three zero bytes, which are no key.
    NvClientToken::setPublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----");
    EXPECT_FALSE(NvClientToken::signa(Clock::now(), "u", true));
    EXPECT_FALSE(NvClientToken::signa(Clock::now(), std::string(300, 'x'), false)) << "longer than one RSA block";
}

TEST_F(ClientToken, KeyFromTheInstalledResources) {
    nvtest::TempDir resources;
    std::filesystem::create_directories(resources.file("Config"));
    nvtest::writeFile(resources.file("Config/speech-public-key.pem"), publicPem);
    nvtest::ScopedEnv env("CANTORADESK_RESOURCES", resources.path());
    // With no key set, the one in Config/speech-public-key.pem must be used. It is the fixture's
    // own public key, so decrypt() can still read the token.
    NvClientToken::setPublicKey(std::nullopt);
    auto token = NvClientToken::signa(at(std::chrono::milliseconds(5'000)), "file", false);
    ASSERT_TRUE(token);
    EXPECT_EQ(decrypt(*token), "#file#5#");
}
