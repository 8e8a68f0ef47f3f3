// The interview notes: the record's rules, the Markdown built from it, and the file written whole
// to real folders (one of them a read-only file system).
#include "session/InterviewNotes.h"
#include "session/InterviewRecord.h"
#include "session/NotesFile.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>

// Registers the record with Qt's meta-type system, which a test data column of this type goes
// through.
Q_DECLARE_METATYPE(InterviewRecord)

namespace {

using Speaker = TranscriptLine::Speaker;

// Fixed in UTC, so the expected times don't depend on the zone of the machine running the tests.
const QDateTime nine = QDateTime(QDate(2025, 3, 1), QTime(9, 0), Qt::UTC);

// Returns a marker instead of an empty string when the file can't be opened, so a missing file is
// never taken for an empty one.
QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<unreadable>");
    return QString::fromUtf8(file.readAll());
}

} // namespace

// The tests climb from the record, through the text helpers and the whole Markdown document, to
// the file. All but the last two work in memory.
class InterviewNotesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recordKeepsTheNewest()
    {
        InterviewRecord record;
        // Five more than the record holds, so questions 0 to 4 fall out and "5" becomes the
        // oldest.
        for (int i = 0; i < InterviewRecord::maxAnswers + 5; ++i) {
            record.begin(QString::number(i), nine.addSecs(i));
            record.end(false);
        }
        QCOMPARE(record.answers().size(), InterviewRecord::maxAnswers);
        QCOMPARE(record.answers().first().question, QStringLiteral("5"));
        QCOMPARE(record.answers().last().question, QString::number(InterviewRecord::maxAnswers + 4));

        // Unfinished, the newest gives way to the next; finished, it stays.
        record.begin(QStringLiteral("cancelled"), nine);
        record.append(QStringLiteral("half"));
        record.begin(QStringLiteral("newer"), nine);
        QCOMPARE(record.answers().last().question, QStringLiteral("newer"));
        // "cancelled" was replaced and not kept as an entry, so the one before the newest is still
        // the last from the loop.
        QCOMPARE(record.answers().at(record.answers().size() - 2).question,
                 QString::number(InterviewRecord::maxAnswers + 4));
        record.end(true); // nothing came: not marked cut off
        QVERIFY(record.answers().last().finished && !record.answers().last().incomplete);
        // Text that arrives after the end is ignored.
        record.append(QStringLiteral("late"));
        QCOMPARE(record.answers().last().answer, QString());
        // Counts every call to begin, not the answers kept: maxAnswers + 5 from the loop, then
        // "cancelled" and "newer".
        QCOMPARE(record.begins(), quint64(InterviewRecord::maxAnswers + 7));

        // The transcript has its own limit and also drops the oldest: three too many leave line
        // "3" first.
        for (int i = 0; i < InterviewRecord::maxLines + 3; ++i)
            record.addLine(Speaker::Me, QString::number(i), nine);
        QCOMPARE(record.transcript().size(), InterviewRecord::maxLines);
        QCOMPARE(record.transcript().first().text, QStringLiteral("3"));
    }

    void verbatim_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("markdown");
        QTest::newRow("plain words") << "What is a heap?" << "What is a heap?";
        QTest::newRow("emphasis and code marks") << "a*b_c `d`" << "a\\*b\\_c \\`d\\`";
        // With the square brackets escaped there is no link, so the parentheses can stay as they
        // are.
        QTest::newRow("links, html and entities") << "[x](y) <b> &amp;" << "\\[x\\](y) \\<b\\> \\&amp;";
        QTest::newRow("heading mark") << "# one" << "\\# one";
        QTest::newRow("list mark at the start only") << "- a - b" << "\\- a - b";
        QTest::newRow("numbered list") << "1. First" << "1\\. First";
        // A number with a dot makes a list only at the start of a line, so here it needs no
        // backslash.
        QTest::newRow("number mid-text") << "Version 2. Then" << "Version 2. Then";
        // A line break and the blanks around it become one space; a break left in could let the
        // next word start a heading or a list.
        QTest::newRow("line breaks join") << "one\ntwo\r\n three" << "one two three";
        // The blanks go first, which puts "12)" at the start, where its mark has to be escaped.
        QTest::newRow("blanks around") << "  12) x \n" << "12\\) x";
        QTest::newRow("backslash") << "C:\\path" << "C:\\\\path";
        QTest::newRow("table pipe, strike") << "a|b ~c~" << "a\\|b \\~c\\~";
        QTest::newRow("other scripts") << "ما هي الكومة؟" << "ما هي الكومة؟";
    }

    void verbatim()
    {
        QFETCH(QString, text);
        QFETCH(QString, markdown);
        QCOMPARE(InterviewNotes::verbatim(text), markdown);
    }

    void closedAnswer_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("closed");
        // Newlines at the end are removed, so the caller decides the spacing after an answer.
        QTest::newRow("prose") << "Use a **heap**.\n\n" << "Use a **heap**.";
        QTest::newRow("closed block") << "```cpp\nint x;\n```" << "```cpp\nint x;\n```";
        // A block still open at the end gets a closing fence on a line of its own. Without it,
        // everything after the answer in the notes would be shown as code.
        QTest::newRow("cut off in code") << "Like this:\n```cpp\nint x" << "Like this:\n```cpp\nint x\n```";
        // Three backticks can't close a fence of four, so the block is still open and the added
        // fence has four as well.
        QTest::newRow("longer fence, shorter inside") << "````\n```\nx" << "````\n```\nx\n````";
        QTest::newRow("tilde fence") << "~~~\ncode" << "~~~\ncode\n~~~";
        // A closing fence carries no text after it, so "```py" is content and the block opened on
        // the first line is still open.
        QTest::newRow("fence with info is not a closer") << "```\na\n```py\nb" << "```\na\n```py\nb\n```";
        QTest::newRow("two blocks") << "```\na\n```\ntext\n```\nb\n```" << "```\na\n```\ntext\n```\nb\n```";
        QTest::newRow("inline code is no fence") << "Call `f()`" << "Call `f()`";
        // Four spaces of indentation make an indented code block in Markdown, so these backticks
        // open nothing. The leading spaces are kept.
        QTest::newRow("indented four is no fence") << "    ```\nx" << "    ```\nx";
    }

    void closedAnswer()
    {
        QFETCH(QString, answer);
        QFETCH(QString, closed);
        QCOMPARE(InterviewNotes::closedAnswer(answer), closed);
    }

    void markdown_data()
    {
        QTest::addColumn<InterviewRecord>("record");
        QTest::addColumn<QDateTime>("savedAt");
        QTest::addColumn<QString>("markdown");
        const QDateTime halfPast = nine.addSecs(30 * 60);

        // Shared by the rows saved at 09:30 UTC; the last row spells out its own heading because
        // its time differs.
        const QString head = QStringLiteral("# Interview notes\n\nSaved 2025-03-01 at 09:30.\n\n");

        QTest::newRow("nothing yet") << InterviewRecord() << halfPast
                                     << head + "## Questions and answers\n\nNo questions were asked.\n\n"
                                               "## Transcript\n\nNothing was transcribed.\n";

        // Four questions, one for each way an answer can stand: complete, cut off, ended with no
        // text, and not ended.
        InterviewRecord interview;
        interview.addLine(Speaker::Interviewer, QStringLiteral("What is a *heap*?"), nine.addSecs(5));
        interview.addLine(Speaker::Me, QStringLiteral("Let me think."), nine.addSecs(12));
        interview.begin(QStringLiteral("What is a *heap*?"), nine.addSecs(6));
        interview.append(QStringLiteral("A tree.\n\n- min\n- max\n"));
        interview.end(false);
        interview.begin(QStringLiteral("Show code"), nine.addSecs(60));
        // Cut off inside a code block: the closing fence has to come before the "cut off" remark,
        // or the remark would become part of the code.
        interview.append(QStringLiteral("```py\nheap"));
        interview.end(true);
        interview.begin(QStringLiteral("Failed"), nine.addSecs(70));
        interview.end(false);
        // No end() follows, so this answer is still open when the notes are built.
        interview.begin(QStringLiteral("Still going"), nine.addSecs(80));
        interview.append(QStringLiteral("So far"));
        QTest::newRow("an interview") << interview << halfPast
                                      << head + "## Questions and answers\n\n"
                                                "### 1. What is a \\*heap\\*?\n\n*Asked at 09:00:06.*\n\n"
                                                "A tree.\n\n- min\n- max\n\n"
                                                "### 2. Show code\n\n*Asked at 09:01:00.*\n\n"
                                                "```py\nheap\n```\n\n*The answer was cut off here.*\n\n"
                                                "### 3. Failed\n\n*Asked at 09:01:10.*\n\n*No answer.*\n\n"
                                                "### 4. Still going\n\n*Asked at 09:01:20.*\n\nSo far\n\n"
                                                "*Still being answered when these notes were saved.*\n\n"
                                                "## Transcript\n\n"
                                                "**Interviewer** (09:00:05): What is a \\*heap\\*?\n\n"
                                                "**You** (09:00:12): Let me think.\n";

        // Kept in UTC, shown where the notes are saved.
        InterviewRecord utc;
        utc.addLine(Speaker::Me, QStringLiteral("Hi"), nine);
        utc.begin(QStringLiteral("Why?"), nine.addSecs(1));
        utc.end(false);
        // The zone of savedAt decides how every time is shown: at two hours ahead, 09:30 becomes
        // 11:30 and the line spoken at 09:00:00 reads 11:00:00.
        QTest::newRow("in the saver's zone")
            << utc << halfPast.toTimeZone(QTimeZone(2 * 3600))
            << "# Interview notes\n\nSaved 2025-03-01 at 11:30.\n\n## Questions and answers\n\n"
               "### 1. Why?\n\n*Asked at 11:00:01.*\n\n*No answer.*\n\n"
               "## Transcript\n\n**You** (11:00:00): Hi\n";
    }

    void markdown()
    {
        QFETCH(InterviewRecord, record);
        QFETCH(QDateTime, savedAt);
        QFETCH(QString, markdown);
        QCOMPARE(InterviewNotes::markdown(record, savedAt), markdown);
    }

    void suggestedFileName()
    {
        // The time is written 0930 because a colon isn't allowed in Windows file names.
        QCOMPARE(InterviewNotes::suggestedFileName(nine.addSecs(30 * 60)),
                 QStringLiteral("Interview notes 2025-03-01 0930.md"));
    }

    void writtenAndReadBack()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Interview notes.md"));
        // Letters outside ASCII, curly quotes and Arabic show that the file is written as UTF-8,
        // which is how readAll decodes it.
        const QString text = QStringLiteral("# Interview notes\n\nÜber “quotes” and ما هي\n");
        QVERIFY(NotesFile::write(path, text));
        QCOMPARE(readAll(path), text);
        // Saved again over it: the new text whole, no temporary file left beside it.
        QVERIFY(NotesFile::write(path, QStringLiteral("shorter\n")));
        // The second text is shorter, so any tail left over from the first would show here.
        QCOMPARE(readAll(path), QStringLiteral("shorter\n"));
        // Hidden files are listed too, since a temporary file may have a name starting with a dot.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Interview notes.md"});
    }

    void failuresAreTold_data()
    {
        QTest::addColumn<QString>("where"); // "read-only", "read-only new", "folder", "missing"
        QTest::addColumn<QString>("reason");
        // The two read-only rows expect different reasons: a file already there is reported as not
        // writable, while a new name gets the system's own error text.
        QTest::newRow("read-only file system, a file there") << "read-only"
                                                             << "is not writable";
        QTest::newRow("read-only file system, a new name") << "read-only new"
                                                           << "Read-only file system";
        QTest::newRow("the name is a folder") << "folder"
                                              << "it is a folder";
        QTest::newRow("the folder is gone") << "missing"
                                            << "No such file or directory";
    }

    void failuresAreTold()
    {
        QFETCH(QString, where);
        QFETCH(QString, reason);
        SmallDisk disk;
        QString path;
        // Only these rows need the mount, and so root; the other two use the disk's path without
        // mounting and run for everyone.
        if (where.startsWith("read-only")) {
            if (!disk.mount())
                QSKIP("needs to mount a tmpfs (root)");
            // Has to happen before makeReadOnly, after which nothing more can be written. It is
            // also the content the last check expects to find unchanged.
            QVERIFY(NotesFile::write(disk.path() + "/notes.md", QStringLiteral("earlier notes\n")));
            QVERIFY(disk.makeReadOnly());
            path = disk.path() + (where == "read-only" ? "/notes.md" : "/other.md");
        } else if (where == "folder") {
            path = disk.path();
        } else {
            // The folder "gone" is never created, so there is nowhere to put the file.
            path = disk.path() + "/gone/notes.md";
        }

        const Result<void> result = NotesFile::write(path, QStringLiteral("new notes\n"));

        QVERIFY(!result);
        const QString told = result.error().errorDescription();
        // The message must name the absolute path between curly quotes and then give the reason
        // after a colon.
        QVERIFY2(told.startsWith(QStringLiteral("The interview notes couldn't be saved to \u201c") +
                                 QFileInfo(path).absoluteFilePath() + QStringLiteral("\u201d: ")),
                 qPrintable(told));
        // Upper and lower case are ignored, so the reason may stand at the start of a sentence or
        // within it.
        QVERIFY2(told.contains(reason, Qt::CaseInsensitive), qPrintable(told));
        // A file already there is left as it was.
        if (where == "read-only")
            QCOMPARE(readAll(path), QStringLiteral("earlier notes\n"));
    }
};

QTEST_GUILESS_MAIN(InterviewNotesTest)
#include "test_interview_notes.moc"
