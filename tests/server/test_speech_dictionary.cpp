/*
 * Runs dictionarySubset on small pronunciation lists held in memory and compares the text it
 * returns byte for byte. Each row gives an input and the text expected, while one fixed set of
 * known words, passed as a predicate, decides for all rows.
 */
#include "speech/DictionarySubset.h"

#include <QTest>

#include <set>

// The pronunciations a decoder loads: only those of words its language model knows.
class TestSpeechDictionary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keepsTheKnownWordsAndTheirAlternates_data();
    void keepsTheKnownWordsAndTheirAlternates();
};

void TestSpeechDictionary::keepsTheKnownWordsAndTheirAlternates_data()
{
    QTest::addColumn<QByteArray>("dictionary");
    QTest::addColumn<QByteArray>("subset");
    QTest::newRow("unknown words dropped, order kept")
        << QByteArray("cache K AE SH\nzyzzyva Z IH Z AH V AH\nthread TH R EH D\n")
        << QByteArray("cache K AE SH\nthread TH R EH D\n");
    QTest::newRow("an alternate goes with its word")
        << QByteArray("read R EH D\nread(2) R IY D\nreef R IY F\nreef(2) R EH F\n")
        << QByteArray("read R EH D\nread(2) R IY D\n");
    // Neither "x" nor "2x" is a plain number, so each entry is a whole word of its own, and
    // neither is in the known set.
    QTest::newRow("a word spelt with parentheses is not an alternate")
        << QByteArray("read(x) R EH D\nread(2x) R IY D\n") << QByteArray();
    // Kept lines keep their carriage return and tab; a missing final newline is added.
    QTest::newRow("comments and blank lines dropped, last line without newline")
        << QByteArray(";; header\n\n   \ncache K AE SH\r\nthread\tTH R EH D") << QByteArray("cache K AE SH\r\nthread\tTH R EH D\n");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestSpeechDictionary::keepsTheKnownWordsAndTheirAlternates()
{
    QFETCH(QByteArray, dictionary);
    QFETCH(QByteArray, subset);
    // The rows depend on "reef" and "zyzzyva" being absent here.
    const std::set<std::string> known{"cache", "thread", "read"};
    const std::string result = dictionarySubset(dictionary.toStdString(),
                                                [&](const std::string &word) { return known.count(word) > 0; });
    QCOMPARE(QByteArray::fromStdString(result), subset);
}

QTEST_GUILESS_MAIN(TestSpeechDictionary)
#include "test_speech_dictionary.moc"
