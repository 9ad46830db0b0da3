/*
 * Tests for CheckSigFunc's SHA-512 digest comparison and its check of a file against the signature
 * in a neighbouring ".sig" file, then CryptTools error handling, the signal order of
 * CheckSignatureTaskSpecification, and a round trip through the CryptSigning key and signing
 * tools. The Checks fixture gives each test its own temporary directory and calls
 * TestSigningKey::instance(), which puts the test key in place as the key signatures are checked
 * against. Tests that swap in another key call instance() again before their assertions, so an
 * early ASSERT return cannot leave a foreign key behind for later tests. TearDown waits for the
 * global thread pool, so worker runs of a task end before the directory goes.
 */
#include "checksigfunc.h"
#include "checksignaturetaskspecification.h"
#include "crypttools.h"
#include "cryptsigning.h"
#include "taskrun.h"
#include "testsigningkey.h"
#include "waituntil.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sys/stat.h>

using vntest::messagesOf;

namespace {

// One patience for both the thread pool drain in TearDown and the waitUntil polls.
constexpr int kWaitMs = 10000;

// Deterministic bytes that do not repeat with a short period, so a changed or misplaced piece
// changes the hash; for example byte 7 is (7*131 + 7/7) & 0xff = 918 & 0xff = 150.
QByteArray patternBytes(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return data;
}

class Checks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Called for its side effect only: it makes the test key the checked key before every
        // test.
        vntest::TestSigningKey::instance();
    }
    // Runs before m_dir is destroyed, so no pooled worker still reads a file from the directory
    // when it is removed.
    void TearDown() override { QThreadPool::globalInstance()->waitForDone(kWaitMs); }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

// --- digests --------------------------------------------------------------

struct DigestCase {
    const char *name;
    // Turns the true lower-case digest into the one given to the check.
    QString (*expected)(const QString &lowerHex);
    bool pass;
};

class DigestComparison : public Checks, public ::testing::WithParamInterface<DigestCase>
{
};

TEST_P(DigestComparison, ComparesHexWithoutRegardToCaseAndWithoutTrimming)
{
    // Three 64 KiB pieces and a tail, so the streamed hash crosses pieces.
    const QByteArray data = patternBytes(3 * 64 * 1024 + 5);
    const QString file = path("payload.bin");
    ASSERT_TRUE(vntest::writeBytes(file, data));
    // Qt's toHex yields lower-case digits, which is the "truth" each case then reshapes.
    const QString truth = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex());

    CheckSigFunc check(file, GetParam().expected(truth));
    QSignalSpy messages(&check, &ASyncFunc::message);
    EXPECT_EQ(check.run(), GetParam().pass);
    // A mismatch is only a false result: no message is emitted for it.
    EXPECT_TRUE(messages.isEmpty());
}

// The empty prefix leaves the generated names as the case names alone.
INSTANTIATE_TEST_SUITE_P(
    , DigestComparison,
    ::testing::Values(
        DigestCase{"lower_case_matches", [](const QString &h) { return h; }, true},
        DigestCase{"upper_case_matches", [](const QString &h) { return h.toUpper(); }, true},
        DigestCase{"mixed_case_matches",
                   [](const QString &h) { return h.left(64).toUpper() + h.mid(64); }, true},
        DigestCase{"trailing_blank_fails", [](const QString &h) { return h + " "; }, false},
        DigestCase{"leading_blank_fails", [](const QString &h) { return " " + h; }, false},
        DigestCase{"one_digit_short_fails", [](const QString &h) { return h.left(127); }, false},
        DigestCase{"one_digit_long_fails", [](const QString &h) { return h + "0"; }, false},
        DigestCase{"one_digit_changed_fails",
                   [](const QString &h) {
                       QString c = h;
                       // Index 100 is inside the 128 hex digits; turning '0' into '1' and anything
                       // else into '0' always changes the digit.
                       c[100] = c[100] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
                       return c;
                   },
                   false},
        // U+212A KELVIN SIGN folds to 'k' under Unicode rules; hex has no
        // such letters, and a Unicode-aware comparison must not invent any.
        DigestCase{"non_ascii_letter_fails",
                   [](const QString &h) {
                       QString c = h;
                       c[0] = QChar(0x212A);
                       return c;
                   },
                   false}),
    [](const ::testing::TestParamInfo<DigestCase> &info) { return std::string(info.param.name); });

TEST_F(Checks, DigestOfAnEmptyFileAndOfAMissingFile)
{
    const QString empty = path("empty");
    ASSERT_TRUE(vntest::writeBytes(empty, QByteArray()));
    const QString emptySha = QString::fromLatin1(QCryptographicHash::hash({}, QCryptographicHash::Sha512).toHex());
    // The digest of zero bytes is a valid expectation: an empty file passes, it is not refused for
    // being empty.
    EXPECT_TRUE(CheckSigFunc(empty, emptySha).run());

    CheckSigFunc missing(path("missing"), emptySha);
    QSignalSpy messages(&missing, &ASyncFunc::message);
    EXPECT_FALSE(missing.run());
    // The message text is compared exactly, path included.
    EXPECT_EQ(messagesOf(messages), QStringList{QStringLiteral("Could not open file %1 for reading").arg(path("missing"))});
}

// --- signatures -----------------------------------------------------------

struct SignatureCase {
    const char *name;
    // Changes the signed file or its signature after signing.
    void (*spoil)(QByteArray &data, QByteArray &signature);
    bool pass;
};

class SignatureCheck : public Checks, public ::testing::WithParamInterface<SignatureCase>
{
};

TEST_P(SignatureCheck, VerifiesPssSha1WithTheConfiguredKey)
{
    QByteArray data = patternBytes(100 * 1024 + 17);
    QByteArray signature = vntest::TestSigningKey::instance().sign(data);
    // 128 bytes is the signature length of a 1024-bit RSA key, the size the built-in key test
    // below asserts.
    ASSERT_EQ(signature.size(), 128);
    // Spoiling happens after signing and before writing, so the files on disk hold the spoiled
    // data or signature.
    GetParam().spoil(data, signature);
    const QString file = path("product.ini");
    ASSERT_TRUE(vntest::writeBytes(file, data));
    ASSERT_TRUE(vntest::writeBytes(file + ".sig", signature));

    // An empty digest, with a ".sig" beside the file, is how these tests ask for the signature
    // check.
    CheckSigFunc check(file, QString());
    QSignalSpy messages(&check, &ASyncFunc::message);
    // Failures of the RSA layer stay inside the check: it only answers.
    bool result = !GetParam().pass;
    EXPECT_NO_THROW(result = check.run());
    EXPECT_EQ(result, GetParam().pass);
    // A bad signature is answered silently, the same as a mismatched digest.
    EXPECT_TRUE(messages.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    , SignatureCheck,
    ::testing::Values(
        SignatureCase{"good_signature_passes", [](QByteArray &, QByteArray &) {}, true},
        SignatureCase{"one_data_byte_changed_fails", [](QByteArray &d, QByteArray &) { d[5000] = char(d[5000] ^ 1); },
                      false},
        SignatureCase{"one_data_byte_appended_fails", [](QByteArray &d, QByteArray &) { d.append('x'); }, false},
        SignatureCase{"one_signature_bit_flipped_fails",
                      [](QByteArray &, QByteArray &s) { s[64] = char(s[64] ^ 0x10); }, false},
        SignatureCase{"signature_of_127_bytes_fails", [](QByteArray &, QByteArray &s) { s.chop(1); }, false},
        SignatureCase{"signature_of_129_bytes_fails", [](QByteArray &, QByteArray &s) { s.append('\0'); }, false},
        SignatureCase{"empty_signature_fails", [](QByteArray &, QByteArray &s) { s.clear(); }, false},
        SignatureCase{"signature_of_other_content_fails",
                      [](QByteArray &, QByteArray &s) { s = vntest::TestSigningKey::instance().sign("other"); },
                      false}),
    [](const ::testing::TestParamInfo<SignatureCase> &info) { return std::string(info.param.name); });

TEST_F(Checks, MissingSignatureFileNamesTheSigPath)
{
    const QString file = path("product.ini");
    ASSERT_TRUE(vntest::writeBytes(file, "[client]\n"));
    CheckSigFunc check(file, QString());
    QSignalSpy messages(&check, &ASyncFunc::message);
    EXPECT_FALSE(check.run());
    // The ".sig" suffix is appended to the full path of the signed file.
    EXPECT_EQ(messagesOf(messages), QStringList{QStringLiteral("Could not open file %1.sig for reading").arg(file)});
}

TEST_F(Checks, SignatureUnderAnotherKeyFails)
{
    RsaKey other;
    // A freshly made key, so the signature is valid in itself but not under the test key.
    CryptSigning::makeKey(other);
    const QByteArray data = "[client]\nfile=abc::3\n";
    const CryptSigning::Bytes sig =
        CryptSigning::sign(other, reinterpret_cast<const unsigned char *>(data.constData()), data.size());
    const QString file = path("product.ini");
    ASSERT_TRUE(vntest::writeBytes(file, data));
    ASSERT_TRUE(vntest::writeBytes(
        file + ".sig", QByteArray(reinterpret_cast<const char *>(sig.data()), int(sig.size()))));
    EXPECT_FALSE(CheckSigFunc(file, QString()).run());
}

TEST_F(Checks, BuiltInKeyIsA1024BitPublicKey)
{
    // An empty key here selects the built-in key, as this test's name and expectations rely on.
    CheckSigFunc::setPublicKeyForTesting(QByteArray());
    const QByteArray der = CheckSigFunc::publicKey();
    // Restored before any ASSERT, which would otherwise return with the built-in key still set.
    vntest::TestSigningKey::instance(); // back to the test key
    // 140 bytes of DER for the public key; the modulus check below confirms 128 bytes, that is
    // 1024 bits.
    ASSERT_EQ(der.size(), 140);
    RsaKey key;
    ASSERT_NO_THROW(CryptTools::importKey(key, reinterpret_cast<const unsigned char *>(der.constData()), der.size()));
    EXPECT_EQ(key.get()->type, PK_PUBLIC);
    EXPECT_EQ(ltc_mp.unsigned_size(key.get()->N), 128UL);
}

TEST_F(Checks, BuiltInKeyVerifiesWhatTheBuildsPrivateKeySigns)
{
#ifdef VN_DEV_PRIVATE_KEY_FILE
    const QString file = path("release.ini");
    ASSERT_TRUE(vntest::writeBytes(file, "[client]\n"));
    CryptSigning::signFile(VN_DEV_PRIVATE_KEY_FILE, file.toStdString());
    CheckSigFunc::setPublicKeyForTesting(QByteArray());
    const bool pass = CheckSigFunc(file, QString()).run();
    vntest::TestSigningKey::instance();
    EXPECT_TRUE(pass);
#else
    GTEST_SKIP() << "the build was given its public key; its private half is elsewhere";
#endif
}

// --- CryptTools -------------------------------------------------------------

TEST_F(Checks, CheckThrowsWithTheOperationNameFirst)
{
    // CRYPT_OK must pass through without throwing; any other code throws.
    EXPECT_NO_THROW(CryptTools::check("rsa_import", CRYPT_OK));
    try {
        CryptTools::check("rsa_import", CRYPT_INVALID_PACKET);
        FAIL() << "no exception";
    } catch (const crypt_exception &e) {
        const std::string text = e.what();
        // rfind with position 0 is a prefix test: the text starts with the operation name and ":
        // ", followed by some non-empty description.
        EXPECT_EQ(text.rfind("rsa_import: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("rsa_import: ").size());
    }
}

TEST_F(Checks, FailedImportThrowsAndLeavesNothingToFree)
{
    // The same length as a real public key's DER, but not a key.
    const QByteArray garbage = patternBytes(140);
    RsaKey key;
    EXPECT_THROW(CryptTools::importKey(key, reinterpret_cast<const unsigned char *>(garbage.constData()), 140),
                 crypt_exception);
    // A failed import leaves the record unloaded, so nothing is freed for it later.
    EXPECT_FALSE(key.isLoaded());
    // The record stays usable for a good key afterwards.
    const QByteArray der = vntest::TestSigningKey::instance().publicDer();
    EXPECT_NO_THROW(CryptTools::importKey(key, reinterpret_cast<const unsigned char *>(der.constData()), der.size()));
    EXPECT_TRUE(key.isLoaded());
}

// --- the task ---------------------------------------------------------------

struct TaskCase {
    // Whether the given digest is the file's true digest.
    const char *name;
    bool good;
    // Whether a failed check should end the task as FAILED rather than FINISHED.
    bool cancelOnFailure;
    TaskSpecification::State state;
    // Whether the failure message is expected ahead of checkDone.
    bool reportsFailure;
};

class CheckTask : public Checks, public ::testing::WithParamInterface<TaskCase>
{
};

TEST_P(CheckTask, ReportsCheckDoneBeforeEndingAsConfigured)
{
    const QString file = path("payload");
    const QByteArray data = "payload bytes";
    ASSERT_TRUE(vntest::writeBytes(file, data));
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(GetParam().good ? data : QByteArray("else"), QCryptographicHash::Sha512).toHex());

    // The 0.2 is the progress the test expects the task to report once it has finished.
    CheckSignatureTaskSpecification task(file, digest, GetParam().cancelOnFailure, nullptr, 0.2);
    QStringList order;
    // Every signal appends to one list, so the assertion below checks their order and not just
    // their count.
    QObject::connect(&task, &TaskSpecification::message, [&](const QString &m) { order << "message " + m; });
    QObject::connect(&task, &CheckSignatureTaskSpecification::checkDone,
                     [&](bool pass, CheckSignatureTaskSpecification *t) {
                         EXPECT_EQ(t, &task);
                         // checkDone comes while the task is still RUNNING, before it is finished
                         // or canceled.
                         EXPECT_EQ(t->state(), TaskSpecification::RUNNING);
                         order << QStringLiteral("checkDone %1").arg(pass);
                     });
    QObject::connect(&task, &TaskSpecification::finished, [&] { order << "finished"; });
    QObject::connect(&task, &TaskSpecification::canceled, [&] { order << "canceled"; });

    task.execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return task.state() != TaskSpecification::RUNNING; }, kWaitMs));

    QStringList expected;
    if (GetParam().reportsFailure)
        expected << QStringLiteral("message Signature check failed for %1").arg(file);
    expected << QStringLiteral("checkDone %1").arg(GetParam().good);
    // A task ending in FAILED is expected to emit canceled, not finished.
    expected << (GetParam().state == TaskSpecification::FINISHED ? "finished" : "canceled");
    EXPECT_EQ(order, expected);
    EXPECT_EQ(task.state(), GetParam().state);
    if (GetParam().state == TaskSpecification::FINISHED) {
        // Progress is only compared when the task finished.
        EXPECT_DOUBLE_EQ(task.progress(), 0.2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , CheckTask,
    ::testing::Values(TaskCase{"pass_finishes", true, true, TaskSpecification::FINISHED, false},
                      TaskCase{"failure_finishes_when_not_cancelling", false, false, TaskSpecification::FINISHED, true},
                      TaskCase{"failure_fails_when_cancelling", false, true, TaskSpecification::FAILED, true}),
    [](const ::testing::TestParamInfo<TaskCase> &info) { return std::string(info.param.name); });

TEST_F(Checks, WorkerMessagesComeBeforeTheTaskVerdict)
{
    // A missing file with an empty digest and no cancelling: the worker's open failure must reach
    // the task's message signal before the task's own failure report, and the task still finishes.
    CheckSignatureTaskSpecification task(path("nothing"), QString(), false, nullptr, 1.0);
    QSignalSpy messages(&task, &TaskSpecification::message);
    task.execute();
    ASSERT_TRUE(vntest::waitUntil([&] { return task.state() == TaskSpecification::FINISHED; }, kWaitMs));
    EXPECT_EQ(messagesOf(messages),
              (QStringList{QStringLiteral("Could not open file %1 for reading").arg(path("nothing")),
                           QStringLiteral("Signature check failed for %1").arg(path("nothing"))}));
}

// --- the signing tools --------------------------------------------------------

TEST_F(Checks, KeyFilesAndSignedFilesRoundTrip)
{
    const std::string priv = path("private.der").toStdString();
    const std::string pub = path("public.der").toStdString();
    // Writes a new private and public key pair as DER files.
    CryptSigning::makeKeyFiles(priv, pub);
    EXPECT_EQ(QFileInfo(path("public.der")).size(), 140);
    struct stat st {};
    ASSERT_EQ(::stat(priv.c_str(), &st), 0);
    // Only the permission bits are compared; file type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a private key must be readable by its owner only";

    const QString file = path("release.ini");
    ASSERT_TRUE(vntest::writeBytes(file, patternBytes(200000)));
    // signFile returns the path it wrote, the signed file's path with ".sig" appended.
    EXPECT_EQ(CryptSigning::signFile(priv, file.toStdString()), file.toStdString() + ".sig");

    QFile pubFile(path("public.der"));
    ASSERT_TRUE(pubFile.open(QIODevice::ReadOnly));
    // The freshly made public key becomes the checked key for the next run only.
    CheckSigFunc::setPublicKeyForTesting(pubFile.readAll());
    const bool pass = CheckSigFunc(file, QString()).run();
    vntest::TestSigningKey::instance();
    EXPECT_TRUE(pass);
    // With the test key back, the same file and signature must fail.
    EXPECT_FALSE(CheckSigFunc(file, QString()).run()) << "signed with another key than the test key";
}

} // namespace
