/*
 * Tests when drawing in software is preferred, as a table of environment variables and render
 * nodes with the expected answer. Both are passed in, so the result does not depend on the
 * machine.
 */
#include "desktop/SoftwareRenderer.h"

#include <QTest>

class TestSoftwareRenderer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choice_data()
    {
        QTest::addColumn<QStringList>("variables"); // NAME=value
        QTest::addColumn<QStringList>("nodes");
        QTest::addColumn<bool>("software");
        const QStringList gpu{"renderD128"};
        QTest::newRow("a GPU") << QStringList() << gpu << false;
        QTest::newRow("no render node") << QStringList() << QStringList() << true;
        QTest::newRow("Mesa told to draw in software") << QStringList{"LIBGL_ALWAYS_SOFTWARE=1"} << gpu << true;
        QTest::newRow("told not to") << QStringList{"LIBGL_ALWAYS_SOFTWARE=0"} << gpu << false;
        QTest::newRow("llvmpipe chosen") << QStringList{"GALLIUM_DRIVER=llvmpipe"} << gpu << true;
        QTest::newRow("softpipe chosen") << QStringList{"GALLIUM_DRIVER=softpipe"} << gpu << true;
        QTest::newRow("a GPU driver chosen") << QStringList{"GALLIUM_DRIVER=radeonsi"} << gpu << false;
        // A backend named by the user wins even without a render node, where the answer would
        // otherwise be true.
        QTest::newRow("the user's backend stands") << QStringList{"QT_QUICK_BACKEND=opengl"} << QStringList() << false;
        QTest::newRow("the user's RHI stands")
            << QStringList{"QSG_RHI_BACKEND=opengl", "LIBGL_ALWAYS_SOFTWARE=1"} << QStringList() << false;
    }
    void choice()
    {
        QFETCH(QStringList, variables);
        QFETCH(QStringList, nodes);
        QFETCH(bool, software);
        // Starts empty and takes nothing from the process, so each row sees its own variables
        // alone.
        QProcessEnvironment environment;
        for (const QString &v : variables)
            environment.insert(v.section(u'=', 0, 0), v.section(u'=', 1));
        QCOMPARE(SoftwareRenderer::preferred(environment, nodes), software);
    }
};

QTEST_GUILESS_MAIN(TestSoftwareRenderer)
#include "test_software_renderer.moc"
