/*
 * Tests Sha512, an incremental hash fed by update() and finished by final(), which returns
 * DIGEST_SIZE bytes. It checks the known digests of "abc" and of empty input. It also compares
 * against QCryptographicHash for lengths near the 128-byte block and the 112-byte padding limit,
 * with the data fed whole and in pieces.
 */
#include "sha512.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <vector>

namespace {

QByteArray hexOf(const std::array<uint8_t, Sha512::DIGEST_SIZE> &digest)
{
    // Hex text makes a mismatch readable in the failure message.
    return QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size())).toHex();
}

QByteArray dataOf(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>((i * 167 + (i >> 8) * 13 + 5) & 0xff);
    return data;
}

TEST(Sha512, KnownAnswers)
{
    Sha512 abc;
    abc.update("abc", 3);
    EXPECT_EQ(hexOf(abc.final()), "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                  "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    Sha512 empty;
    EXPECT_EQ(hexOf(empty.final()), "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                                    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

// Lengths around the block (128) and the padding limit (112), fed whole and
// in pieces of several sizes, against Qt's independent implementation.
TEST(Sha512, MatchesAnIndependentImplementationAcrossBlockAndPaddingEdges)
{
    // The list includes lengths one below, at and one above 112 and 128, and at their doubles.
    const std::vector<int> lengths = {1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 1000, 65536 + 77};
    const std::vector<int> pieces = {1, 7, 64, 127, 128, 129, 4096};
    for (int length : lengths) {
        const QByteArray data = dataOf(length);
        const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha512).toHex();
        Sha512 whole;
        whole.update(data.constData(), size_t(data.size()));
        EXPECT_EQ(hexOf(whole.final()), expected) << "length " << length;
        for (int piece : pieces) {
            Sha512 hash;
            for (int at = 0; at < length; at += piece)
                hash.update(data.constData() + at, size_t(std::min(piece, length - at)));
            EXPECT_EQ(hexOf(hash.final()), expected) << "length " << length << " in pieces of " << piece;
        }
    }
}

} // namespace
