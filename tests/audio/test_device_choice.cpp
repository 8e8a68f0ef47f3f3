// Which source a capture records, for every mix of server state and setting.
#include "audio/DeviceChoice.h"

#include <QTest>

// QTest carries column values as metatypes, so these three types are declared before addColumn and
// QFETCH use them.
Q_DECLARE_METATYPE(SoundServerState)
Q_DECLARE_METATYPE(DeviceChoice::Purpose)
Q_DECLARE_METATYPE(std::optional<DeviceChoice::Choice>)

namespace {

// Speakers and a headset (each with its monitor), a built-in microphone and a USB one.
SoundServerState desk()
{
    // The rows that alter this state do so by position: sinks[0] must stay the speakers and
    // sources[2] the built-in microphone.
    SoundServerState s;
    s.answered = s.connected = true;
    s.defaultSink = "speakers";
    s.defaultSource = "builtin-mic";
    s.sinks = {{"speakers", "Speakers", "speakers.monitor"}, {"headset", "Headset", "headset.monitor"}};
    // Monitors and microphones share one list, so a row that names a monitor as microphone finds
    // it there and must have it refused, not merely missed.
    s.sources = {{"speakers.monitor", "Monitor of Speakers", true, true, 48000, 2},
                 {"headset.monitor", "Monitor of Headset", true, true, 48000, 2},
                 {"builtin-mic", "Built-in", false, true, 48000, 2},
                 {"usb-mic", "USB", false, true, 44100, 1}};
    return s;
}

} // namespace

// One table drives one check. Choosing is a plain function of state, purpose and chosen name, so
// no server or event loop is involved.
class TestDeviceChoice : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void choose_data();
    void choose();
};

void TestDeviceChoice::choose_data()
{
    using P = DeviceChoice::Purpose;
    using C = DeviceChoice::Choice;
    QTest::addColumn<SoundServerState>("state");
    QTest::addColumn<P>("purpose");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<std::optional<C>>("expected");

    // Each altered state below is a copy of this one with one aspect changed, so that change alone
    // explains a different result.
    const SoundServerState s = desk();
    QTest::newRow("output: default sink's monitor") << s << P::ComputerAudio << "" << std::optional(C{"speakers.monitor"});
    QTest::newRow("output: chosen sink's monitor") << s << P::ComputerAudio << "headset"
                                                   << std::optional(C{"headset.monitor"});
    // No sink is called "bluetooth", so the default's monitor is expected with the second field,
    // standIn, set to true.
    QTest::newRow("output: chosen sink gone, default stands in")
        << s << P::ComputerAudio << "bluetooth" << std::optional(C{"speakers.monitor", true});
    // "usb-mic" exists, but only among the sources. For computer audio a name is looked up among
    // the sinks, so this counts as a missing device.
    QTest::newRow("output: a source's name is no sink")
        << s << P::ComputerAudio << "usb-mic" << std::optional(C{"speakers.monitor", true});
    QTest::newRow("mic: default source") << s << P::Microphone << "" << std::optional(C{"builtin-mic"});
    QTest::newRow("mic: chosen source") << s << P::Microphone << "usb-mic" << std::optional(C{"usb-mic"});
    QTest::newRow("mic: chosen source gone") << s << P::Microphone << "old-mic"
                                             << std::optional(C{"builtin-mic", true});
    // "headset.monitor" is present and usable; being a monitor is the one reason to fall back
    // here.
    QTest::newRow("mic: a monitor chosen is no microphone")
        << s << P::Microphone << "headset.monitor" << std::optional(C{"builtin-mic", true});

    // With both microphones removed, the default names a source that is still listed. The expected
    // result is nothing at all, not the monitor.
    SoundServerState monitorAsMic = s;
    monitorAsMic.sources.removeIf([](const auto &src) { return !src.isMonitor; });
    monitorAsMic.defaultSource = "speakers.monitor";
    QTest::newRow("mic: the server's monitor stand-in is refused")
        << monitorAsMic << P::Microphone << "" << std::optional<C>();

    // An empty default matters only when it is needed: the first row finds nothing, the second
    // finds the chosen headset and never falls back.
    SoundServerState noDefaultSink = s;
    noDefaultSink.defaultSink.clear();
    QTest::newRow("output: no default sink") << noDefaultSink << P::ComputerAudio << "" << std::optional<C>();
    QTest::newRow("output: no default sink, chosen present")
        << noDefaultSink << P::ComputerAudio << "headset" << std::optional(C{"headset.monitor"});

    // The source "speakers.monitor" stays listed. Nothing is expected all the same, so the sink's
    // own monitor field decides, not a name built from the sink's.
    SoundServerState noMonitor = s;
    noMonitor.sinks[0].monitorSource.clear();
    QTest::newRow("output: default sink without monitor") << noMonitor << P::ComputerAudio << "" << std::optional<C>();

    // The USB microphone is still usable here, yet it is not taken in place of the default.
    SoundServerState badFormat = s;
    badFormat.sources[2].usable = false;
    QTest::newRow("mic: default source's format unusable") << badFormat << P::Microphone << ""
                                                           << std::optional<C>();

    // The device lists and the answered flag stay as they were; the lost connection alone rules
    // out a source that is still listed.
    SoundServerState gone = s;
    gone.connected = false;
    QTest::newRow("no server") << gone << P::Microphone << "usb-mic" << std::optional<C>();
}

void TestDeviceChoice::choose()
{
    QFETCH(SoundServerState, state);
    QFETCH(DeviceChoice::Purpose, purpose);
    QFETCH(QString, chosen);
    QFETCH(std::optional<DeviceChoice::Choice>, expected);
    const auto got = DeviceChoice::choose(state, purpose, chosen);
    // A failed QCOMPARE returns from the function, so past this line both are set or both empty,
    // and reading expected below is valid.
    QCOMPARE(got.has_value(), expected.has_value());
    if (got) {
        QCOMPARE(got->source, expected->source);
        QCOMPARE(got->standIn, expected->standIn);
    }
}

QTEST_APPLESS_MAIN(TestDeviceChoice)
#include "test_device_choice.moc"
