/*
 * Tests RSA encryption to Base64, the PEM key loaders and the strict Base64 coder. The fixture has
 * the openssl command make a new key pair for each test, so that tool must be installed; it keeps
 * the PEM texts, which the tests then alter to see which forms a loader takes. Ciphertext is
 * decrypted by the library itself and also by openssl, so a mistake that the library makes in both
 * directions would still show. The Base64 test at the end needs no key.
 */
#include <gtest/gtest.h>

#include "NvCommonLib/NvRSA.h"
#include "NvCommonLib/Script.h"
#include "nvtest/NvTest.h"

namespace {

// The search goes on behind the inserted text. Turning "\n" into "\r\n" would otherwise find the
// same line feed again without end. An empty search text must not be passed, since it matches at
// every position and the loop would not finish.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

// The public key texts are kept without a final line feed, so the PEM cases can add one themselves
// and can count the end marker back from the end of the text.
std::string withoutTrailingNewline(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A fresh 2048-bit key pair in every PEM form the loaders know, made by the openssl tool.
class RSAKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // The other three files are derived from this one, so it must be made first. The
        // -traditional switch asks for the PKCS#1 form, "RSA PRIVATE KEY", where newer openssl
        // tools would write PKCS#8. A failed assertion here keeps the test body from running.
        ASSERT_TRUE(openssl({"genrsa", "-traditional", "-out", dir.file("rsa-private.pem"), "2048"}));
        ASSERT_TRUE(openssl({"rsa", "-in", dir.file("rsa-private.pem"), "-pubout", "-out", dir.file("public.pem")}));
        ASSERT_TRUE(openssl({"rsa", "-in", dir.file("rsa-private.pem"), "-RSAPublicKey_out", "-out", dir.file("rsa-public.pem")}));
        ASSERT_TRUE(openssl({"pkcs8", "-topk8", "-nocrypt", "-in", dir.file("rsa-private.pem"), "-out", dir.file("pkcs8.pem")}));
        publicPem = withoutTrailingNewline(nvtest::readFile(dir.file("public.pem")));
        rsaPublicPem = withoutTrailingNewline(nvtest::readFile(dir.file("rsa-public.pem")));
        rsaPrivatePem = nvtest::readFile(dir.file("rsa-private.pem"));
        pkcs8Pem = nvtest::readFile(dir.file("pkcs8.pem"));
    }

    bool openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        return Script::exec(args).succeeded();
    }

    // Decrypts with the openssl tool, independently of the library.
    std::optional<std::string> opensslDecrypt(const KyrBytes& cipher) {
        std::string bytes(cipher.begin(), cipher.end());
        nvtest::writeFile(dir.file("cipher.bin"), bytes);
        // Without further options pkeyutl removes PKCS#1 v1.5 padding, the kind used here. A
        // failed run gives no value, which keeps it apart from an empty plain text.
        auto r = Script::exec({"openssl", "pkeyutl", "-decrypt", "-inkey", dir.file("rsa-private.pem"), "-in",
                               dir.file("cipher.bin")});
        if (!r.succeeded()) return std::nullopt;
        return r.output;
    }

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a string. On failure the result is empty, but the test has already
    // been marked as failed, so a comparison with "" cannot hide it.
    std::string decryptBase64(const std::string& base64) {
        auto cipher = KyrBase64::dataFromBase64String(base64);
        EXPECT_TRUE(cipher);
        auto key = KyrKeyLoader().loadRSAPEMPrivateKey(rsaPrivatePem);
        EXPECT_TRUE(key);
        if (!cipher || !key) return {};
        auto plain = KyrCryptor().decryptData(*cipher, *key);
        EXPECT_TRUE(plain);
        return plain ? std::string(plain->begin(), plain->end()) : std::string();
    }

    nvtest::TempDir dir;
    std::string publicPem, rsaPublicPem, rsaPrivatePem, pkcs8Pem;
};

}  // namespace

TEST_F(RSAKeys, EncryptsToBase64ThatThePrivateKeyDecrypts) {
    const std::string text = "#user-0001#1700000000#abcdefgh";  // 30 characters
    ASSERT_EQ(text.size(), 30u);
    auto first = NvRSA::encryptRSABase64WithKey(publicPem, text);
    auto second = NvRSA::encryptRSABase64WithKey(publicPem, text);
    ASSERT_TRUE(first && second);
    // A 2048-bit key gives a block of 256 bytes, and Base64 turns these into 86 groups of four
    // characters: 344.
    EXPECT_EQ(first->size(), 344u);
    EXPECT_NE(*first, *second) << "PKCS#1 v1.5 padding is random";
    EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
    EXPECT_EQ(decryptBase64(*first), text);
    EXPECT_EQ(decryptBase64(*second), text);
    EXPECT_EQ(opensslDecrypt(*KyrBase64::dataFromBase64String(*first)), text);

    // PKCS#1 v1.5 padding takes at least 11 of the 256 bytes, which leaves 245 for the text. One
    // byte more is refused, not split over two blocks, while an empty text still gives a block.
    EXPECT_TRUE(NvRSA::encryptRSABase64WithKey(publicPem, std::string(245, 'x')));
    EXPECT_FALSE(NvRSA::encryptRSABase64WithKey(publicPem, std::string(246, 'x'))) << "more than one block";
    EXPECT_EQ(decryptBase64(*NvRSA::encryptRSABase64WithKey(publicPem, "")), "");
}

TEST_F(RSAKeys, PemFormsAcceptedAndRejected) {
    const std::string body = replaceAll(replaceAll(replaceAll(publicPem, "-----BEGIN PUBLIC KEY-----", ""),
                                                   "-----END PUBLIC KEY-----", ""), "\n", "");
    const std::string header = "-----BEGIN PUBLIC KEY-----\n";
    struct Case {
        std::string name;
        std::string pem;
        bool loads;
    };
    // Markers must come as a pair or be absent altogether, and a bare body may keep its line
    // feeds. For that case the header is removed and the 24 characters of the end marker are cut
    // off. The PKCS#1 body under X.509 markers passes the marker check and fails on its content.
    // The truncated body keeps 200 characters, whole groups of four, so it is valid Base64 for 150
    // bytes and only the key structure is incomplete.
    const Case cases[] = {
        {"as written", publicPem, true},
        {"with a final line feed", publicPem + "\n", true},
        {"bare body", body, true},
        {"bare body in lines", replaceAll(publicPem, header, "").substr(0, publicPem.size() - header.size() - 24), true},
        {"carriage returns", replaceAll(publicPem, "\n", "\r\n"), false},
        {"blank at a line end", replaceAll(publicPem, "\n", " \n"), false},
        {"begin marker only", publicPem.substr(0, publicPem.rfind("-----END")), false},
        {"end marker only", replaceAll(publicPem, header, ""), false},
        {"PKCS#1 key", rsaPublicPem, false},
        {"PKCS#1 body under X.509 markers", replaceAll(replaceAll(rsaPublicPem, "RSA PUBLIC KEY", "PUBLIC KEY"), "\n\n", "\n"), false},
        {"private key", rsaPrivatePem, false},
        {"not Base64", header + "!!!!\n-----END PUBLIC KEY-----", false},
        {"truncated body", header + body.substr(0, 200) + "\n-----END PUBLIC KEY-----", false},
        {"empty", "", false},
    };
    // The loader and the encryption built on a PEM text have to agree on each form.
    for (const auto& c : cases) {
        EXPECT_EQ(KyrKeyLoader().loadX509PEMPublicKey(c.pem) != nullptr, c.loads) << c.name;
        EXPECT_EQ(NvRSA::encryptRSABase64WithKey(c.pem, "text").has_value(), c.loads) << c.name;
    }

    // An X.509 key that is not RSA.
    ASSERT_TRUE(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.file("ec.pem")}));
    ASSERT_TRUE(openssl({"pkey", "-in", dir.file("ec.pem"), "-pubout", "-out", dir.file("ec-public.pem")}));
    EXPECT_FALSE(KyrKeyLoader().loadX509PEMPublicKey(nvtest::readFile(dir.file("ec-public.pem"))));
}

TEST_F(RSAKeys, PKCS1LoadersAndTheRawPrivateKeyOperation) {
    KyrKeyLoader loader;
    auto rsaPublic = loader.loadRSAPEMPublicKey(rsaPublicPem);
    auto rsaPrivate = loader.loadRSAPEMPrivateKey(rsaPrivatePem);
    ASSERT_TRUE(rsaPublic && rsaPrivate);
    EXPECT_FALSE(loader.loadRSAPEMPublicKey(publicPem)) << "X.509 markers";
    EXPECT_FALSE(loader.loadRSAPEMPrivateKey(pkcs8Pem)) << "PKCS#8 markers";
    // The markers are now the expected ones, so the refusal has to come from the PKCS#8 structure
    // inside them.
    EXPECT_FALSE(loader.loadRSAPEMPrivateKey(replaceAll(pkcs8Pem, "PRIVATE KEY", "RSA PRIVATE KEY"))) << "PKCS#8 body";

    KyrCryptor cryptor;
    const KyrBytes plain{'h', 'e', 'l', 'l', 'o'};
    auto cipher = cryptor.encryptData(plain, *rsaPublic);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cryptor.decryptData(*cipher, *rsaPrivate), plain);

    // Here the private key encrypts and the public key restores the very same bytes, so no digest
    // is added as a full signature scheme would do.
    auto signature = cryptor.encryptData(plain, *rsaPrivate);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_EQ(cryptor.encryptData(plain, *rsaPrivate), signature) << "type 1 padding is fixed";
    EXPECT_EQ(cryptor.decryptData(*signature, *rsaPublic), plain);

    KyrError error;
    // As a number this block is below any 2048-bit modulus, whose top bit is set, so its size and
    // range are acceptable and it is the recovered padding that is wrong.
    KyrBytes garbage(256, 0x42);
    EXPECT_FALSE(cryptor.decryptData(garbage, *rsaPublic, &error));
    EXPECT_EQ(error.domain, "CSSMPublicKeyDecryptorErrorDomain");
    EXPECT_FALSE(error.message.empty());
    KyrError tooLong;
    // 300 bytes exceed the 245 that fit into one block, and this failure carries another error
    // domain than the bad padding above.
    EXPECT_FALSE(cryptor.encryptData(KyrBytes(300, 1), *rsaPublic, &tooLong));
    EXPECT_EQ(tooLong.domain, "KyrCryptorErrorDomain");
    EXPECT_FALSE(cryptor.decryptData(garbage, *rsaPrivate));  // without an error slot
}

TEST(KyrBase64, EncodesAndDecodesStrictly) {
    struct Case {
        std::string plain;
        std::string base64;
    };
    // The plain texts cover all remainders of a division by three, hence two, one or no "=" at the
    // end. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63 and so reach both "+"
    // and "/".
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                          {std::string("\xfb\xff\xbf", 3), "+/+/"}};
    for (const auto& c : cases) {
        const KyrBytes bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(KyrBase64::base64StringFromData(bytes), c.base64);
        EXPECT_EQ(NvRSA::base64(bytes), c.base64);
        EXPECT_EQ(KyrBase64::dataFromBase64String(c.base64), bytes) << c.base64;
    }
    // Refused are missing or misplaced padding, white space and line ends, data after the padding,
    // and the "-" and "_" of the URL alphabet.
    for (const char* bad : {"Zg=", "Zm9v\n", "Zm 9v", "Zm9v\r", "Z===", "Zg==Zg==", "Zm-v", "Zm_v", "=Zm9", "Zg=a"}) {
        EXPECT_FALSE(KyrBase64::dataFromBase64String(bad)) << bad;
    }
}
