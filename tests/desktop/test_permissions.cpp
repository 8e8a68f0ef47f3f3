#include "desktop/Permissions.h"
#include "support/PulseTestDaemon.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <memory>

class TestPermissions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void microphoneAccessFollowsTheSoundServer_data();
    void microphoneAccessFollowsTheSoundServer();
};

void TestPermissions::microphoneAccessFollowsTheSoundServer_data()
{
    QTest::addColumn<bool>("serverThere");
    QTest::newRow("server accepts us") << true;
    QTest::newRow("no server") << false;
}

void TestPermissions::microphoneAccessFollowsTheSoundServer()
{
    QFETCH(bool, serverThere);
    if (serverThere && !qEnvironmentVariableIsSet("TOVRIN_TEST_ENV"))
        QSKIP("needs the sound server of scripts/test-env.sh");
    QTemporaryDir empty;
    std::optional<PulseServerOverride> nowhere;
    if (!serverThere)
        nowhere.emplace(("unix:" + empty.path() + "/no-such-socket").toUtf8());

    struct Answers {
        std::atomic<int> count{0};
        std::atomic<bool> granted{false};
    };
    auto answers = std::make_shared<Answers>();
    Permissions::requestMicrophoneAccess([answers](bool granted) {
        answers->granted = granted;
        ++answers->count;
    });
    QTRY_COMPARE_WITH_TIMEOUT(answers->count.load(), 1, 10000);
    QCOMPARE(answers->granted.load(), serverThere);
    // Once the request's work is done, no second answer comes.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QCOMPARE(answers->count.load(), 1);
}

QTEST_GUILESS_MAIN(TestPermissions)
#include "test_permissions.moc"
