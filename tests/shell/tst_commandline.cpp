// The command line: how it is read, and what the built program does with the
// answers that need no window (help, version, bad options, bad files).
#include "cmdlineinfo.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel;
using Shell = CCommandLineInfo::Shell;
Q_DECLARE_METATYPE(Shell)

class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void program_data();
    void program();
};

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Shell>("shell");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("simulate");
    QTest::addColumn<QString>("error"); // part of the message

    auto row = [](const char* name, QStringList args, Shell shell, QString file = {},
                  QString port = {}, bool simulate = false, QString error = {}) {
        QTest::newRow(name) << (QStringList{"ondrel"} + args) << shell << file << port << simulate
                            << error;
    };
    row("nothing", {}, Shell::FileNew);
    row("a document", {"/tmp/x.ond"}, Shell::FileOpen, "/tmp/x.ond");
    row("port", {"--port", "/dev/ttyUSB0"}, Shell::FileNew, {}, "/dev/ttyUSB0");
    row("port=", {"--port=/dev/ttyUSB1", "doc"}, Shell::FileOpen, "doc", "/dev/ttyUSB1");
    row("simulate", {"--simulate", "--sim-log"}, Shell::FileNew, {}, {}, true);
    row("help wins", {"--port", "x", "--help"}, Shell::Help);
    row("version", {"-v"}, Shell::Version);
    row("list ports", {"--list-ports", "--port", "x"}, Shell::ListPorts);
    row("unknown", {"--bogus"}, Shell::Error, {}, {}, false, "Unknown option 'bogus'");
    row("port without device", {"--port"}, Shell::Error, {}, {}, false, "Missing value");
    row("empty port", {"--port", " "}, Shell::Error, {}, {}, false, "needs a device path");
    row("port twice", {"--port", "a", "--port", "b"}, Shell::Error, {}, {}, false, "only once");
    row("port and simulate", {"--port", "a", "--simulate"}, Shell::Error, {}, {}, false,
        "cannot be used together");
    row("log alone", {"--sim-log"}, Shell::Error, {}, {}, false, "only makes sense");
    row("two documents", {"a", "b"}, Shell::Error, {}, {}, false, "Only one document");
    row("empty document", {""}, Shell::Error, {}, {}, false, "empty");
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(Shell, shell);
    QFETCH(QString, file);
    QFETCH(QString, port);
    QFETCH(bool, simulate);
    QFETCH(QString, error);

    const CCommandLineInfo info = CCommandLineInfo::Parse(args);
    QCOMPARE(info.shellCommand, shell);
    QCOMPARE(info.fileName, file);
    QCOMPARE(info.port, port);
    QCOMPARE(info.simulate, simulate);
    if (error.isEmpty())
        QVERIFY2(info.error.isEmpty(), qPrintable(info.error));
    else
        QVERIFY2(info.error.contains(error), qPrintable(info.error));
}

void TestCommandLine::program_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("platform"); // "none": no platform and no display at all

    QTest::newRow("version") << QStringList{"--version"} << 0
                             << "Ondrel 1.0.0.1\nBrevane (Brevane 1, 0, 0, 1)"
                             << ""
                             << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: ondrel [options] [document]"
                          << ""
                          << "";
    QTest::newRow("help after a toolkit option")
        << QStringList{"-platform", "offscreen", "-h"} << 0 << "--simulate"
        << ""
        << "";
    // Whatever this machine has: the list's heading or the sentence for none.
    QTest::newRow("list ports") << QStringList{"--list-ports"} << 0 << " on this computer"
                                << ""
                                << "";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << ""
                                    << "ondrel: Unknown option 'frobnicate'."
                                    << "";
    QTest::newRow("missing file") << QStringList{"/nonexistent/doc.ond"} << 1 << ""
                                  << "ondrel: Cannot open \"/nonexistent/doc.ond\": the file "
                                     "does not exist."
                                  << "";
    QTest::newRow("a folder") << QStringList{"/"} << 1 << ""
                              << "it is a folder"
                              << "";
    QTest::newRow("two files") << QStringList{"a", "b"} << 2 << ""
                               << "Only one document"
                               << "";
    const QString noSession = "needs a graphical session, and there is none here (neither "
                              "DISPLAY nor WAYLAND_DISPLAY is set).";
    QTest::newRow("no display") << QStringList{"--simulate"} << 1 << "" << noSession << "none";
    QTest::newRow("no display, xcb asked for") << QStringList{} << 1 << ""
                                               << "(DISPLAY is not set)"
                                               << "xcb";
    QTest::newRow("no display, unreachable X server") << QStringList{} << 1 << ""
                                                      << "the X display :97 cannot be reached"
                                                      << "xcb:97";
    QTest::newRow("no display, help still works") << QStringList{"--help"} << 0 << "--simulate"
                                                  << ""
                                                  << "none";
    QTest::newRow("no display, offscreen asked for on the command line")
        << QStringList{"-platform", "offscreen", "/"} << 1 << ""
        << "it is a folder"
        << "none";
    QTest::newRow("mqtt url") << QStringList{"--mqtt", "mqtt//broker"} << 2 << ""
                              << "ondrel: --mqtt: \"mqtt//broker\" is not a URL"
                              << "";
    QTest::newRow("mqtt password in url")
        << QStringList{"--mqtt", "mqtt://lab:hunter2@broker"} << 2 << ""
        << "must not hold"
        << "";
    QTest::newRow("mqtt password file")
        << QStringList{"--mqtt", "mqtt://lab@b", "--mqtt-password-file", "/nonexistent/pw"} << 2
        << ""
        << "cannot read \"/nonexistent/pw\""
        << "";
    QTest::newRow("mqtt ca folder")
        << QStringList{"--mqtt", "mqtts://b", "--mqtt-ca", "/"} << 2 << ""
        << "it is a folder"
        << "";
}

void TestCommandLine::program()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, platform);

    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("WAYLAND_DISPLAY");
    env.remove("DISPLAY");
    if (platform.isEmpty())
        env.insert("QT_QPA_PLATFORM", "offscreen");
    else if (platform == "none")
        env.remove("QT_QPA_PLATFORM");
    else if (platform.startsWith("xcb:")) {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", ":" + platform.section(':', 1)); // no server listens there
    } else
        env.insert("QT_QPA_PLATFORM", platform);
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path());
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(ONDREL_BINARY), args);
    QVERIFY(process.waitForStarted(60000));
    // A program that opened a window would sit in its event loop: ending on its
    // own is the proof that none was shown.
    const bool ended = process.waitForFinished(120000);
    if (!ended) {
        process.kill();
        process.waitForFinished();
    }
    QVERIFY2(ended, "the program kept running");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString stdoutText = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString stderrText = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(process.exitCode() == exitCode, qPrintable(stderrText));
    QVERIFY2(stdoutText.contains(out), qPrintable(stdoutText));
    QVERIFY2(stderrText.contains(err), qPrintable(stderrText));
    if (exitCode != 0)
        QVERIFY(stdoutText.isEmpty());
    QVERIFY(!stderrText.contains("hunter2"));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
