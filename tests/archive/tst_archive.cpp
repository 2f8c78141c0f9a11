// The archive, row by row on a SQLite file and on PostgreSQL: what one console's
// messages become in its tables, tamper evidence, reopening, refusals, the
// exposures' CSV, and a PostgreSQL server going away while the archive writes.
#include "archive.h"
#include "archiverows.h"
#include "csv.h"
#include "labscript.h"
#include "pgrig.h"
#include "postgresdatabase.h"
#include "sqlitedatabase.h"

#include <QtTest>

using namespace ondrel;
using namespace ondrel::archive;

class TestArchive : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanupTestCase();
    void values_data() { BackendRows(); }
    void values();
    void stored_data();
    void stored();
    void verify_data();
    void verify();
    void reopened_data() { BackendRows(); }
    void reopened();
    void migrated_data() { BackendRows(); }
    void migrated();
    void refused_data();
    void refused();
    void queueFull_data() { BackendRows(); }
    void queueFull();
    void failedBatchRetried_data();
    void failedBatchRetried();
    void reloadFailed_data() { BackendRows(); }
    void reloadFailed();
    void exposures_data() { BackendRows(); }
    void exposures();
    void beamTime_data();
    void beamTime();
    void beamDays_data();
    void beamDays();
    void beamZoneUnknown_data() { BackendRows(); }
    void beamZoneUnknown();
    void readings_data();
    void readings();
    void rollups_data();
    void rollups();
    void serverAway_data();
    void serverAway();

private:
    static void BackendRows();
    std::unique_ptr<CArchive> Open(ArchiveOptions options = {});
    // Another program's connection to the database, for writing behind the archive's back.
    std::unique_ptr<ISqlDatabase> Connect();
    static void Send(CArchive& archive, const QStringList& script);
    static QStringList BeamDays(CArchive& archive, const QTimeZone& zone, const QString& from,
                                const QString& to, const QString& period);
    void Feed(CArchive& archive, const QStringList& script);
    QStringList Dump(const QString& sql);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<test::CPgRig> m_pg; // one server for all the rows
    bool m_postgres = false;
    QString m_path; // a file, or a database's URI
    QStringList m_complaints;
};

namespace {

const QString kGen = QStringLiteral("lab/gen1");

const QStringList kExposure{"09:00:00 info 09:00:00 ops",
                            "10:00:01 event xray-on 1 VP0805 CP1100 ENBL1",
                            "10:00:02 reading 080.5 1100 on 1",
                            "10:00:04 event xray-off 2",
                            "10:00:05 event xray-on 3 VP0805 CP1100 ENBL1",
                            "10:00:06 reading 080.5 1100 on 2",
                            "10:00:09 status offline"};

// Every row once per back end: the same schema must give the same answers.
const char* const kBackends[] = {"sqlite", "postgresql"};

QTestData& Row(const char* backend, const char* name)
{
    return QTest::addRow("%s: %s", backend, name) << QString::fromLatin1(backend);
}

// A thread-safe list of what the archive said.
struct Said
{
    std::mutex mutex;
    QStringList lines;
    std::function<void(const QString&)> Complain()
    {
        return [this](const QString& text) {
            std::lock_guard<std::mutex> lock(mutex);
            lines << text;
        };
    }
    QStringList Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// The database with statements that fail while their first words are listed.
class CFailing final : public ISqlDatabase
{
public:
    explicit CFailing(ISqlDatabase& db) : m_db(db) {}
    QStringList failing;
    QString Name() const override { return m_db.Name(); }
    bool Exec(const QString& sql, const SqlRow& params, QString* error) override
    {
        return Query(sql, params, nullptr, error);
    }
    bool Query(const QString& sql, const SqlRow& params, std::vector<SqlRow>* rows,
               QString* error) override
    {
        for (const QString& start : failing) {
            if (sql.startsWith(start)) {
                *error = "failed: " + start;
                return false;
            }
        }
        return rows ? m_db.Query(sql, params, rows, error) : m_db.Exec(sql, params, error);
    }

private:
    ISqlDatabase& m_db;
};

} // namespace

void TestArchive::BackendRows()
{
    QTest::addColumn<QString>("backend");
    for (const char* backend : kBackends)
        Row(backend, "");
}

void TestArchive::init()
{
    QFETCH(QString, backend);
    m_postgres = backend == "postgresql";
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath("lab.db");
    m_complaints.clear();
    if (m_postgres) {
        if (!m_pg)
            m_pg = std::make_unique<test::CPgRig>();
        QString error;
        m_path = m_pg->NewDatabase(&error);
        QVERIFY2(!m_path.isEmpty(), qPrintable(error));
    }
}

void TestArchive::cleanupTestCase()
{
    m_pg.reset();
}

std::unique_ptr<CArchive> TestArchive::Open(ArchiveOptions options)
{
    options.complain = [this](const QString& text) { m_complaints << text; };
    QString error;
    std::unique_ptr<CArchive> archive = CArchive::Open(m_path, options, &error);
    [&] { QVERIFY2(archive, qPrintable(error)); }();
    return archive;
}

void TestArchive::Send(CArchive& archive, const QStringList& script)
{
    for (const QString& line : script) {
        const test::ScriptMessage m = test::ScriptLine(line);
        QVERIFY(archive.Enqueue({kGen, m.subtopic, m.payload, m.time, false}));
    }
}

void TestArchive::Feed(CArchive& archive, const QStringList& script)
{
    Send(archive, script);
    QVERIFY2(archive.Flush(5000), qPrintable(archive.LastError()));
    // Unreadable messages are said, once a kind; anything else said is a fault.
    QStringList other = m_complaints;
    other.removeIf([](const QString& c) { return c.contains(QLatin1String(": unreadable: ")); });
    QCOMPARE(other, QStringList());
}

std::unique_ptr<ISqlDatabase> TestArchive::Connect()
{
    QString error;
    std::unique_ptr<ISqlDatabase> db;
    if (m_postgres)
        db = CPostgresDatabase::Open(m_path, &error);
    else
        db = CSqliteDatabase::Open(m_path, CSqliteDatabase::Mode::Write, &error);
    [&] { QVERIFY2(db, qPrintable(error)); }();
    return db;
}

// The rows of a query, columns joined by '|', as another program reading the
// database would see them; "runs: COLUMNS" gives the readings' runs (RunLines).
QStringList TestArchive::Dump(const QString& sql)
{
    QString error;
    std::unique_ptr<ISqlDatabase> db = Connect();
    if (db && sql.startsWith(QLatin1String("runs:")))
        return test::RunLines(*db, sql.mid(5).simplified().split(QLatin1Char(' ')));
    std::vector<SqlRow> rows;
    if (!db || !db->Query(sql, {}, &rows, &error))
        return {error};
    return test::RowLines(rows);
}

// Each kind of value comes back as the same kind from either back end.
void TestArchive::values()
{
    std::unique_ptr<ISqlDatabase> db = Connect();
    QString error;
    QVERIFY2(db->Exec("CREATE TABLE kinds (i BIGINT, d DOUBLE PRECISION, t TEXT, b BYTEA, n TEXT)",
                      {}, &error),
             qPrintable(error));
    const SqlRow row{qint64(-9007199254740993), 0.1, QString::fromUtf8("it's \"ü\"?"),
                     QByteArray("\0\xff'?", 4), QVariant()};
    QVERIFY2(db->Exec("INSERT INTO kinds (i, d, t, b, n) VALUES (?, ?, ?, ?, ?)", row, &error),
             qPrintable(error));
    std::vector<SqlRow> rows;
    QVERIFY2(db->Query("SELECT i, d, t, b, n, '?', COUNT(*) FROM kinds WHERE t = ? GROUP BY i, d, "
                       "t, b, n",
                       {row[2]}, &rows, &error),
             qPrintable(error));
    QCOMPARE(rows.size(), size_t(1));
    QCOMPARE(rows[0], (SqlRow{row[0], row[1], row[2], row[3], row[4], "?", qint64(1)}));
    for (int c = 0; c < 5; ++c)
        QCOMPARE(rows[0][c].typeId(), row[c].typeId());
}

void TestArchive::stored_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("rows");

    const QString runs = "runs: first_seq last_seq count kv xray_on";
    const QString gaps = "SELECT what, first_seq, last_seq, count, reason FROM gaps ORDER BY id";
    for (const char* backend : kBackends) {
        Row(backend, "identical readings are one run")
            << QStringList{"10:00:01 reading 080.5 1100 on 1", "10:00:02 reading 080.5 1100 on 2",
                           "10:00:03 reading 080.5 1100 on 3", "10:00:04 reading 080.5 1100 off 4"}
            << runs << QStringList{"1|3|3|080.5|1", "4|4|1|080.5|0"};
        Row(backend, "a repeated reading is stored once")
            << QStringList{"10:00:01 reading 080.5 1100 on 1", "10:00:02 reading 080.5 1100 on 2",
                           "10:00:02 reading 080.5 1100 on 2"}
            << runs << QStringList{"1|2|2|080.5|1"};
        Row(backend, "missing readings end a run and are a gap")
            << QStringList{"10:00:01 reading 080.5 1100 on 1", "10:00:02 reading 080.5 1100 on 2",
                           "10:00:05 reading 080.5 1100 on 5"}
            << gaps
            << QStringList{
                   "reading|3|4|2|not delivered or lost when the archive stopped uncleanly"};
        Row(backend, "a repeated event once, missing ones a gap")
            << QStringList{"10:00:01 event start 1 /dev/ttyUSB0",
                           "10:00:01 event start 1 /dev/ttyUSB0", "10:00:03 event version 4 V1.2"}
            << "SELECT 'event', seq, kind, detail, NULL FROM events UNION ALL SELECT what, "
               "first_seq, CAST(last_seq AS TEXT), CAST(count AS TEXT), reason FROM gaps"
            << QStringList{"event|1|start|/dev/ttyUSB0|", "event|4|version|V1.2|",
                           "event|2|3|2|not delivered or lost when the archive stopped uncleanly"};
        Row(backend, "unreadable messages counted in one gap")
            << QStringList{"10:00:01 raw reading {", "10:00:02 raw reading {",
                           "10:00:03 raw status on"}
            << gaps
            << QStringList{
                   "reading|||2|unreadable: the reading is not JSON (unterminated object at offset "
                   "1)",
                   "status|||1|unreadable: a status that is not online, not responding or offline"};
        // PostgreSQL's text cannot hold NUL: both store the same instead, and hash that.
        Row(backend, "a NUL in a garbled detail")
            << QStringList{QString("10:00:01 event start 1 a") + QChar(0) + "b"}
            << "SELECT detail FROM events"
            << QStringList{QString::fromUtf8("a\xEF\xBF\xBD"
                                             "b")};
        Row(backend, "per-minute roll-ups")
            << QStringList{"10:00:01 reading 080.0 1100 on 1", "10:00:30 reading 081.0 1000 on 2",
                           "10:01:05 reading 082.0 ---- on 3"}
            << "SELECT (minute_ms % 3600000) / 60000, readings, kv_min, kv_sum / kv_n, kv_max, "
               "ua_n, "
               "ua_min, ua_max, t_max FROM rollups ORDER BY minute_ms"
            << QStringList{"0|2|80|80.5|81|2|1000|1100|25", "1|1|82|82|82|0|||25"};
        Row(backend, "every change of an interval is a row")
            << kExposure
            << "SELECT change, end_state, end_reason, user_name, kv_n FROM intervals ORDER BY id"
            << QStringList{"opened|open||ops|0", "closed|closed|xray-off|ops|1",
                           "opened|open||ops|0", "uncertain|uncertain|offline|ops|1"};
    }
}

void TestArchive::stored()
{
    QFETCH(QStringList, script);
    QFETCH(QString, query);
    QFETCH(QStringList, rows);
    std::unique_ptr<CArchive> archive = Open();
    Feed(*archive, script);
    QCOMPARE(Dump(query), rows);
    QCOMPARE(m_complaints.filter(QLatin1String(": unreadable: ")).size(),
             rows.filter(QLatin1String("unreadable: ")).size());
    QString error;
    const std::optional<VerifyReport> report = archive->Verify(&error);
    QVERIFY2(report, qPrintable(error));
    QCOMPARE(report->problems, QStringList());
}

void TestArchive::verify_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<QStringList>("problems");

    for (const char* backend : kBackends) {
        Row(backend, "untouched") << "" << QStringList();
        Row(backend, "an event edited")
            << "UPDATE events SET detail = 'VP0400 CP1100 ENBL1' WHERE id = 3"
            << QStringList{"events row 3: edited (its content does not match its hash)"};
        Row(backend, "an interval edited")
            << "UPDATE intervals SET earliest_end_ms = earliest_end_ms + 60000 WHERE id = 4"
            << QStringList{"intervals row 4: edited (its content does not match its hash)",
                           "the latest state of lab/gen1's exposure started "
                           "2026-05-04T10:00:05.000Z: edited (it is not its chain's latest "
                           "change)"};
        Row(backend, "an event inserted")
            << "INSERT INTO events SELECT id + 10, generator, started_ms, seq, time_ms, kind, "
               "detail, "
               "prev_hash, hash FROM events WHERE id = 2"
            << QStringList{"events row 12: inserted (not a row the archive stored)"};
        Row(backend, "an event deleted")
            << "DELETE FROM events WHERE id = 2" << QStringList{"events row 2: deleted"};
        Row(backend, "the last intervals deleted")
            << "DELETE FROM intervals WHERE id >= 3"
            << QStringList{"intervals rows 3 to 4: deleted",
                           "the latest state of lab/gen1's exposure started "
                           "2026-05-04T10:00:05.000Z: edited (it is not its chain's latest "
                           "change)"};
        Row(backend, "an exposure's latest state edited")
            << "UPDATE interval_now SET latest_end_ms = latest_end_ms - 1000 WHERE end_state = "
               "'closed'"
            << QStringList{"the latest state of lab/gen1's exposure started "
                           "2026-05-04T10:00:01.000Z: edited (it is not its chain's latest "
                           "change)"};
        Row(backend, "an exposure's latest state deleted")
            << "DELETE FROM interval_now WHERE end_state = 'uncertain'"
            << QStringList{"the latest state of lab/gen1's exposure started "
                           "2026-05-04T10:00:05.000Z: deleted"};
    }
}

void TestArchive::verify()
{
    QFETCH(QString, tamper);
    QFETCH(QStringList, problems);
    std::unique_ptr<CArchive> archive = Open();
    Feed(*archive, kExposure);
    if (!tamper.isEmpty()) {
        QString error;
        std::unique_ptr<ISqlDatabase> db = Connect();
        QVERIFY2(db && db->Exec(tamper, {}, &error), qPrintable(error));
    }
    QString error;
    const std::optional<VerifyReport> report = archive->Verify(&error);
    QVERIFY2(report, qPrintable(error));
    QCOMPARE(report->problems, problems);
}

void TestArchive::reopened()
{
    Feed(*Open(), kExposure.mid(0, 5));
    std::unique_ptr<CArchive> again = Open();
    // The open interval goes on; the retained reading seen again is not stored twice.
    Feed(*again, {"10:00:02 reading 080.5 1100 on 1", "10:00:06 reading 080.5 1100 on 2",
                  "10:00:09 status offline"});
    QCOMPARE(Dump("runs: first_seq last_seq count"), QStringList{"1|2|2"});
    QCOMPARE(Dump("SELECT COUNT(*) FROM events"), QStringList{"3"});
    QCOMPARE(Dump("SELECT change, kv_n FROM intervals ORDER BY id"),
             (QStringList{"opened|0", "closed|1", "opened|0", "uncertain|1"}));
    QString error;
    QVERIFY(again->Verify(&error)->Ok());
}

// An archive written by version 2: each interval's latest state is made from
// its chain, the readings' rows are packed into blocks, its beam days are made
// from its intervals, and the writer goes on.
void TestArchive::migrated()
{
    Feed(*Open(), kExposure.mid(0, 5));
    {
        QString error;
        std::unique_ptr<ISqlDatabase> db = Connect();
        for (const char* sql :
             {"DROP TABLE interval_now", "DROP TABLE reading_blocks",
              // A reading as version 2 kept it: a run of one, in a row of its own.
              "CREATE TABLE readings (id BIGINT PRIMARY KEY, generator TEXT NOT NULL, started_ms "
              "BIGINT, first_seq BIGINT, last_seq BIGINT, count BIGINT NOT NULL, first_ms BIGINT "
              "NOT NULL, last_ms BIGINT NOT NULL, kv TEXT NOT NULL, ua TEXT NOT NULL, temperature "
              "TEXT NOT NULL, faults TEXT NOT NULL, xray_on BIGINT, fault BIGINT NOT NULL, "
              "first_beam_on_s DOUBLE PRECISION, last_beam_on_s DOUBLE PRECISION)",
              "INSERT INTO readings VALUES (1, 'lab/gen1', NULL, 1, 1, 1, 2000, 2000, '080.5', "
              "'1100', '025.0', 'No Error', 1, 0, 0.5, 0.5)",
              "DROP TABLE beam_days", "DROP TABLE beam_zones",
              "UPDATE schema_version SET version = 2"})
            QVERIFY2(db->Exec(sql, {}, &error), qPrintable(error));
    }
    ArchiveOptions berlin;
    berlin.beamZones = {QTimeZone("Europe/Berlin")};
    std::unique_ptr<CArchive> again = Open(berlin);
    const QString days = "SELECT zone, generator, local_day, beam_ms FROM beam_days";
    QCOMPARE(Dump("SELECT start_ms % 100000, end_state, last_id FROM interval_now ORDER BY "
                  "start_ms"),
             (QStringList{"1000|closed|2", "5000|open|3"}));
    QCOMPARE(Dump("runs: first_seq last_seq count kv"), QStringList{"1|1|1|080.5"});
    // 2026-05-04 is day 20577; the open interval is not in the sums.
    QCOMPARE(Dump(days), QStringList{"Europe/Berlin|lab/gen1|20577|3000"});
    Feed(*again, kExposure.mid(5));
    QCOMPARE(Dump("SELECT start_ms % 100000, end_state, last_id FROM interval_now ORDER BY "
                  "start_ms"),
             (QStringList{"1000|closed|2", "5000|uncertain|4"}));
    QCOMPARE(Dump(days), QStringList{"Europe/Berlin|lab/gen1|20577|4000"});
}

void TestArchive::refused_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("setUp"); // SQL, "garbage" for the file, or another target
    QTest::addColumn<QString>("error"); // TARGET and PID stand for the target and this process

    for (const char* backend : kBackends) {
        Row(backend, "a schema from the future")
            << "UPDATE schema_version SET version = 7"
            << "TARGET: the archive's schema is version 7, newer than this program reads "
               "(version 6); use a newer ondrel-lab";
    }
    Row("sqlite", "a second writer")
        << ""
        << "TARGET is already open for writing by process PID (TARGET.lock is locked); only one "
           "writer at a time";
    Row("sqlite", "not a database")
        << "garbage"
        << "TARGET: not a database this program can open (file is not a database)";
    Row("postgresql", "a second writer")
        << ""
        << "TARGET is already open for writing by another ondrel-lab (it holds the database's "
           "advisory lock); only one writer at a time";
    Row("postgresql", "a database that cannot be written")
        << "DO $$BEGIN EXECUTE format('ALTER DATABASE %I SET default_transaction_read_only = on', "
           "current_database()); END$$"
        << "TARGET: a statement failed: cannot execute CREATE TABLE in a read-only transaction "
           "(CREATE TABLE IF)";
    Row("postgresql", "no server there")
        << "postgresql://ondrel:secret@127.0.0.1:1/lab"
        << "postgresql://ondrel@127.0.0.1:1/lab: cannot connect: connection to server at "
           "\"127.0.0.1\", port 1 failed: Connection refused Is the server running on that host "
           "and accepting TCP/IP connections?";
    Row("postgresql", "no server on that socket")
        << "postgresql://ondrel@/lab?host=/nonexistent&password=secret"
        << "postgresql://ondrel@/lab?host=/nonexistent: cannot connect: connection to server on "
           "socket \"/nonexistent/.s.PGSQL.5432\" failed: No such file or directory Is the server "
           "running locally and accepting connections on that socket?";
    Row("postgresql", "not a URI")
        << "postgres://ondrel:secret@127.0.0.1:5432/lab?colour=blue"
        << "postgres://ondrel@127.0.0.1:5432/lab: not a PostgreSQL connection URI: invalid URI "
           "query parameter: \"colour\"";
}

void TestArchive::refused()
{
    QFETCH(QString, setUp);
    QFETCH(QString, error);
    std::unique_ptr<CArchive> first = Open();
    if (setUp == "garbage") {
        first.reset();
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(4096, 'x'));
        file.close();
        QFile::remove(m_path + "-wal");
        QFile::remove(m_path + "-shm");
    } else if (setUp.contains("://")) {
        m_path = setUp;
    } else if (!setUp.isEmpty()) {
        first.reset();
        QString why;
        std::unique_ptr<ISqlDatabase> db = Connect();
        QVERIFY2(db && db->Exec(setUp, {}, &why), qPrintable(why));
    }
    QString why;
    QVERIFY(!CArchive::Open(m_path, {}, &why));
    QCOMPARE(why, error.replace("TARGET", m_path)
                      .replace("PID", QString::number(QCoreApplication::applicationPid())));
}

void TestArchive::queueFull()
{
    ArchiveOptions tiny;
    tiny.queueLimitBytes = 0;
    std::unique_ptr<CArchive> archive = Open(tiny);
    for (const QString line :
         {"10:00:01 reading 080.5 1100 on 1", "10:00:02 reading 080.5 1100 on 2"}) {
        const test::ScriptMessage m = test::ScriptLine(line);
        QVERIFY(!archive->Enqueue({kGen, m.subtopic, m.payload, m.time, false}));
    }
    QVERIFY(archive->Flush(5000));
    QCOMPARE(Dump("SELECT generator, what, count, to_ms - from_ms, reason FROM gaps"),
             QStringList{"lab/gen1|reading|2|1000|the archive's queue was full"});
}

void TestArchive::failedBatchRetried_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("failure"); // TARGET stands for the target
    Row("sqlite", "")
        << "TARGET: a statement failed: UNIQUE constraint failed: events.id (INSERT INTO events)";
    Row("postgresql", "")
        << "TARGET: a statement failed: duplicate key value violates unique constraint "
           "\"events_pkey\" (INSERT INTO events)";
}

void TestArchive::failedBatchRetried()
{
    QFETCH(QString, failure);
    Said said;
    ArchiveOptions options;
    options.complain = said.Complain();
    QString error;
    std::unique_ptr<CArchive> archive = CArchive::Open(m_path, options, &error);
    QVERIFY2(archive, qPrintable(error));
    Send(*archive, {kExposure[1]});
    QVERIFY(archive->Flush(5000));
    // Another program takes the id the next event needs: its batch cannot commit.
    std::unique_ptr<ISqlDatabase> db = Connect();
    QVERIFY(db->Exec("INSERT INTO events SELECT id + 1, generator, started_ms, seq, time_ms, kind, "
                     "detail, prev_hash, hash FROM events",
                     {}, &error));
    Send(*archive, {kExposure[3]});
    QVERIFY(!archive->Flush(200));
    failure.replace("TARGET", m_path);
    QTRY_COMPARE_WITH_TIMEOUT(said.Lines().value(0), failure + "; retrying", 5000);
    QVERIFY(db->Exec("DELETE FROM events WHERE id = 2", {}, &error));
    QVERIFY2(archive->Flush(5000), qPrintable(archive->LastError()));
    QCOMPARE(Dump("SELECT id, kind FROM events ORDER BY id"),
             (QStringList{"1|xray-on", "2|xray-off"}));
    QCOMPARE(Dump("SELECT change FROM intervals ORDER BY id"), (QStringList{"opened", "closed"}));
    QVERIFY(archive->Verify(&error)->Ok());
    // Said once however many times it was retried.
    QCOMPARE(said.Lines(), (QStringList{failure + "; retrying", m_path + ": archiving again"}));
}

void TestArchive::reloadFailed()
{
    Feed(*Open(), kExposure.mid(0, 6));
    std::unique_ptr<ISqlDatabase> db = Connect();
    CFailing failing(*db);
    CStore store(failing);
    QString error;
    QVERIFY2(store.Load(&error), qPrintable(error));
    // A batch fails, and so does reading the state again (the database went away).
    failing.failing = QStringList{"INSERT INTO generators", "SELECT chain"};
    const test::ScriptMessage m = test::ScriptLine(kExposure[6]);
    const std::vector<ArchiveMessage> batch{{kGen, m.subtopic, m.payload, m.time, false}};
    QVERIFY(!store.ApplyBatch(batch, {}, &error));
    QCOMPARE(error, "failed: INSERT INTO generators; and its state cannot be read again: failed: "
                    "SELECT chain");
    failing.failing.clear();
    QVERIFY2(store.ApplyBatch(batch, {}, &error), qPrintable(error));
    QCOMPARE(Dump("SELECT change FROM intervals ORDER BY id"),
             (QStringList{"opened", "closed", "opened", "uncertain"}));
    QCOMPARE(Dump("SELECT host, last_event_seq FROM generators"), QStringList{"lab-pc|3"});
}

void TestArchive::exposures()
{
    std::unique_ptr<CArchive> archive = Open();
    Feed(*archive, kExposure);
    Feed(*archive, {"10:00:20 reading 000.0 0000 off 3"});
    QString error;
    const auto all = archive->Exposures(test::ScriptTime("10:00:03"), test::ScriptTime("11:00:00"),
                                        QString(), &error);
    QVERIFY2(all, qPrintable(error));
    QCOMPARE(
        QString::fromUtf8(ExposuresCsv(*all)).split("\r\n"),
        (QStringList{"generator,host,user,start,end_state,earliest_end,latest_end,end_reason,"
                     "set_kv,set_ua,mean_kv,max_kv,mean_ua,max_ua",
                     "lab/gen1,lab-pc,ops,2026-05-04T10:00:01.000Z,closed,2026-05-04T10:00:"
                     "04.000Z,2026-05-04T10:00:04.000Z,xray-off,80.5,1100,80.5,80.5,1100,1100",
                     "lab/gen1,lab-pc,ops,2026-05-04T10:00:05.000Z,uncertain,2026-05-04T10:"
                     "00:06.000Z,2026-05-04T10:00:20.000Z,offline,80.5,1100,80.5,80.5,1100,1100",
                     ""}));
    const auto later = archive->Exposures(test::ScriptTime("10:00:04"),
                                          test::ScriptTime("11:00:00"), "lab/gen1", &error);
    QCOMPARE(later->size(), size_t(1));
    // Beam time counts the uncertain one to its earliest end: 3 s and 1 s.
    const auto beam = archive->BeamTimeIn(Period::Day, test::ScriptTime("00:00:00"),
                                          test::ScriptTime("23:59:59"), QTimeZone::utc(), &error);
    QVERIFY2(beam, qPrintable(error));
    QCOMPARE(beam->totalMs.at(kGen), 4000);
}

void TestArchive::beamTime_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("intervals"); // start, end counted, state
    QTest::addColumn<QString>("from");          // local days in Europe/Berlin
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("period");
    QTest::addColumn<QStringList>("rows");

    const QStringList summer{"2026-05-03T21:30:00Z 2026-05-03T22:30:00Z closed",
                             "2026-05-04T10:00:00Z 2026-05-04T10:10:00Z closed",
                             "2026-05-04T11:00:00Z 2026-05-04T11:05:00Z uncertain",
                             "2026-05-04T12:00:00Z 2026-05-04T12:02:00Z open"};
    const QStringList autumn{"2026-10-23T21:50:00Z 2026-10-23T22:10:00Z closed",
                             "2026-10-24T23:00:00Z 2026-10-25T00:30:00Z closed",
                             "2026-10-25T00:30:00Z 2026-10-25T01:30:00Z closed",
                             "2026-10-25T12:00:00Z 2026-10-25T12:01:00Z closed",
                             "2026-10-25T22:30:00Z 2026-10-25T23:30:00Z closed"};
    for (const char* backend : kBackends) {
        Row(backend, "within a day, across midnight, uncertain and open")
            << summer << "2026-05-03"
            << "2026-05-05"
            << "day" << QStringList{"2026-05-03 1800000", "2026-05-04 2820000"};
        Row(backend, "across the clocks going back, one started before")
            << autumn << "2026-10-24"
            << "2026-10-27"
            << "day"
            << QStringList{"2026-10-24 600000", "2026-10-25 10860000", "2026-10-26 1800000"};
        Row(backend, "weeks") << autumn << "2026-10-24"
                              << "2026-10-27"
                              << "week" << QStringList{"2026-10-19 11460000", "2026-10-26 1800000"};
        Row(backend, "a month") << autumn << "2026-10-24"
                                << "2026-10-27"
                                << "month" << QStringList{"2026-10-01 13260000"};
    }
}

// Straight into the table the questions read, at times a console's script
// cannot reach: a whole year's beam time is summed by the database, and then
// read from the per-day sums that the first use of the zone makes from it.
void TestArchive::beamTime()
{
    QFETCH(QStringList, intervals);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, period);
    QFETCH(QStringList, rows);
    std::unique_ptr<CArchive> archive = Open();
    std::unique_ptr<ISqlDatabase> db = Connect();
    QString error;
    qint64 id = 0;
    for (const QString& line : intervals) {
        const QStringList w = line.split(' ');
        const qint64 start = QDateTime::fromString(w[0], Qt::ISODate).toMSecsSinceEpoch();
        const qint64 end = QDateTime::fromString(w[1], Qt::ISODate).toMSecsSinceEpoch();
        const bool open = w[2] == "open";
        QVERIFY2(
            db->Exec("INSERT INTO interval_now (generator, start_ms, end_state, "
                     "earliest_end_ms, latest_end_ms, end_reason, host, user_name, kv_n, "
                     "ua_n, last_id) VALUES (?, ?, ?, ?, ?, '', '', '', 0, 0, ?)",
                     {kGen, start, w[2], open ? QVariant() : QVariant(end),
                      open ? QVariant() : QVariant(end + (w[2] == "closed" ? 0 : 900000)), ++id},
                     &error),
            qPrintable(error));
        if (open)
            QVERIFY2(db->Exec("INSERT INTO generators (generator, last_heard_ms) VALUES (?, ?)",
                              {kGen, end}, &error),
                     qPrintable(error));
    }
    const QTimeZone zone("Europe/Berlin");
    QCOMPARE(BeamDays(*archive, zone, from, to, period), rows);
    archive.reset();
    ArchiveOptions kept;
    kept.beamZones = {zone};
    archive = Open(kept);
    // The sums answer on their own: only the open interval is read.
    QVERIFY2(db->Exec("DELETE FROM interval_now WHERE end_state <> 'open'", {}, &error),
             qPrintable(error));
    QCOMPARE(BeamDays(*archive, zone, from, to, period), rows);
}

// A period's start and beam ms a line, from local midnight to local midnight.
QStringList TestArchive::BeamDays(CArchive& archive, const QTimeZone& zone, const QString& from,
                                  const QString& to, const QString& period)
{
    QString error;
    const auto beam = archive.BeamTimeIn(
        *PeriodFromName(period), QDateTime(QDate::fromString(from, Qt::ISODate), QTime(0, 0), zone),
        QDateTime(QDate::fromString(to, Qt::ISODate), QTime(0, 0), zone), zone, &error);
    if (!beam)
        return {error};
    QStringList found;
    for (const BeamTimeRow& r : beam->rows)
        found << QStringLiteral("%1 %2").arg(r.period.toString(Qt::ISODate)).arg(r.beamMs);
    return found;
}

void TestArchive::beamDays_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("script"); // the archive starts again after its first two lines
    QTest::addColumn<QStringList>("berlin"); // beam time per day in Europe/Berlin
    QTest::addColumn<QStringList>("utc");
    const QStringList overMidnight{"21:00:00 info 21:00:00 ops",
                                   "21:59:58 event xray-on 1 VP0805 CP1100 ENBL1"};
    const QStringList twoDays{"2026-05-04 2000", "2026-05-05 3000"};
    for (const char* backend : kBackends) {
        Row(backend, "closed, then uncertain")
            << kExposure << QStringList{"2026-05-04 4000"} << QStringList{"2026-05-04 4000"};
        Row(backend, "closed after Berlin's midnight")
            << overMidnight + QStringList{"22:00:03 event xray-off 2"} << twoDays
            << QStringList{"2026-05-04 5000"};
        Row(backend, "open, to the last word heard")
            << overMidnight + QStringList{"21:59:59 reading 080.5 1100 on 1",
                                          "22:00:03 reading 080.5 1100 on 2"}
            << twoDays << QStringList{"2026-05-04 5000"};
    }
}

// Kept by the writer for two zones as it stores the intervals, across a
// restart; the same answers as summing every exposure.
void TestArchive::beamDays()
{
    QFETCH(QStringList, script);
    QFETCH(QStringList, berlin);
    QFETCH(QStringList, utc);
    const QTimeZone zones[] = {QTimeZone("Europe/Berlin"), QTimeZone("UTC")};
    ArchiveOptions kept;
    kept.beamZones = {zones[0], zones[1]};
    Feed(*Open(kept), script.mid(0, 2));
    std::unique_ptr<CArchive> archive = Open(kept);
    Feed(*archive, script.mid(2));
    QCOMPARE(Dump("SELECT zone FROM beam_zones ORDER BY zone"),
             (QStringList{"Europe/Berlin", "UTC"}));
    for (const bool fromSums : {true, false}) {
        QCOMPARE(BeamDays(*archive, zones[0], "2026-05-04", "2026-05-06", "day"), berlin);
        QCOMPARE(BeamDays(*archive, zones[1], "2026-05-04", "2026-05-06", "day"), utc);
        if (fromSums)
            QCOMPARE(Dump("DELETE FROM beam_zones"), QStringList());
    }
}

// Sums of a zone this computer does not know (its zone data has changed since)
// cannot be kept right: dropped when the archive is opened, and said.
void TestArchive::beamZoneUnknown()
{
    Open();
    QCOMPARE(Dump("INSERT INTO beam_zones (zone) VALUES ('Mars/Olympus')"), QStringList());
    QCOMPARE(Dump("INSERT INTO beam_days (zone, generator, local_day, beam_ms) VALUES "
                  "('Mars/Olympus', 'lab/gen1', 20577, 1000)"),
             QStringList());
    Open();
    QCOMPARE(m_complaints.size(), 1);
    QVERIFY2(m_complaints[0].endsWith(": the beam time per day in Mars/Olympus is no longer kept: "
                                      "this computer does not know that time zone; beam-time in "
                                      "it sums every exposure"),
             qPrintable(m_complaints[0]));
    QCOMPARE(Dump("SELECT (SELECT COUNT(*) FROM beam_zones) + (SELECT COUNT(*) FROM beam_days)"),
             QStringList{"0"});
}

namespace {

// A point as a chart's tooltip would say it: "10:00:00 2 kV 80/81/82 uA -".
QStringList Points(const std::vector<ReadingPoint>& points)
{
    const auto range = [](const ValueRange& r) {
        return r.mean ? QStringLiteral("%1/%2/%3").arg(*r.min).arg(*r.mean).arg(*r.max)
                      : QStringLiteral("-");
    };
    QStringList lines;
    for (const ReadingPoint& p : points)
        lines << QStringLiteral("%1 %2 kV %3 uA %4")
                     .arg(p.start.toString("HH:mm:ss"))
                     .arg(p.readings)
                     .arg(range(p.kv), range(p.ua));
    return lines;
}

} // namespace

void TestArchive::readings_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("maxPoints");
    QTest::addColumn<QStringList>("points");

    for (const char* backend : kBackends) {
        Row(backend, "differing readings, two to a bucket")
            << QStringList{"10:00:00 reading 080.0 1000 on 1", "10:00:01 reading 082.0 1000 on 2",
                           "10:00:02 reading 090.0 1200 on 3"}
            << "10:00:00"
            << "10:00:04" << 2
            << QStringList{"10:00:00 2 kV 80/81/82 uA 1000/1000/1000",
                           "10:00:02 1 kV 90/90/90 uA 1200/1200/1200"};
        Row(backend, "a run of equal readings in each bucket it spans, the window's alone")
            << QStringList{"09:59:58 reading 080.0 1000 on 1", "09:59:59 reading 080.0 1000 on 2",
                           "10:00:00 reading 080.0 1000 on 3", "10:00:01 reading 080.0 1000 on 4",
                           "10:00:02 reading 080.0 1000 on 5", "10:00:03 reading 084.0 1000 on 6"}
            << "10:00:00"
            << "10:00:03" << 3
            << QStringList{"10:00:00 1 kV 80/80/80 uA 1000/1000/1000",
                           "10:00:01 1 kV 80/80/80 uA 1000/1000/1000",
                           "10:00:02 1 kV 80/80/80 uA 1000/1000/1000"};
        Row(backend, "a read-out that is no number, empty buckets left out")
            << QStringList{"10:00:00 reading 080.0 ---- on 1", "10:00:09 reading 081.0 1000 on 2"}
            << "10:00:00"
            << "10:00:10" << 10
            << QStringList{"10:00:00 1 kV 80/80/80 uA -",
                           "10:00:09 1 kV 81/81/81 uA 1000/1000/1000"};
    }
}

void TestArchive::readings()
{
    QFETCH(QStringList, script);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, maxPoints);
    QFETCH(QStringList, points);
    std::unique_ptr<CArchive> archive = Open();
    Feed(*archive, script);
    QString error;
    const auto found =
        archive->Readings(kGen, test::ScriptTime(from), test::ScriptTime(to), maxPoints, &error);
    QVERIFY2(found, qPrintable(error));
    QCOMPARE(Points(*found), points);
}

void TestArchive::rollups_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QStringList>("points");
    for (const char* backend : kBackends) {
        Row(backend, "two minutes") << "10:00:00"
                                    << QStringList{"10:00:00 2 kV 80/81/82 uA 1000/1100/1200",
                                                   "10:01:00 1 kV 90/90/90 uA -"};
        Row(backend, "from the second minute")
            << "10:00:01" << QStringList{"10:01:00 1 kV 90/90/90 uA -"};
    }
}

void TestArchive::rollups()
{
    QFETCH(QString, from);
    QFETCH(QStringList, points);
    std::unique_ptr<CArchive> archive = Open();
    Feed(*archive, {"10:00:10 reading 080.0 1000 on 1", "10:00:50 reading 082.0 1200 on 2",
                    "10:01:10 reading 090.0 ---- on 3", "10:02:00 reading 070.0 1000 on 4"});
    QString error;
    const auto found =
        archive->Rollups(kGen, test::ScriptTime(from), test::ScriptTime("10:02:00"), &error);
    QVERIFY2(found, qPrintable(error));
    QCOMPARE(Points(*found), points);
}

void TestArchive::serverAway_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("before"); // of kExposure's lines, those sent before the server stops
    Row("postgresql", "events while it is away") << 3;
    // The interval still turns uncertain, the generator's row keeps its counters.
    Row("postgresql", "only a status while it is away") << 6;
}

void TestArchive::serverAway()
{
    QFETCH(int, before);
    Said said;
    ArchiveOptions options;
    options.complain = said.Complain();
    QString error;
    std::unique_ptr<CArchive> archive = CArchive::Open(m_path, options, &error);
    QVERIFY2(archive, qPrintable(error));
    Send(*archive, kExposure.mid(0, before));
    QVERIFY2(archive->Flush(5000), qPrintable(archive->LastError()));
    QVERIFY2(m_pg->Stop(&error), qPrintable(error));
    // What arrives meanwhile waits in the queue.
    Send(*archive, kExposure.mid(before));
    const QString away = m_path + ": cannot connect: connection to server at \"127.0.0.1\", port " +
                         QString::number(QUrl(m_path).port()) +
                         " failed: Connection refused Is the server running on that host and "
                         "accepting TCP/IP connections?; retrying";
    QTRY_COMPARE_WITH_TIMEOUT(said.Lines(), QStringList{away}, 5000);
    QVERIFY2(m_pg->Start(&error), qPrintable(error));
    QVERIFY2(archive->Flush(10000), qPrintable(archive->LastError()));
    QCOMPARE(said.Lines(), (QStringList{away, m_path + ": archiving again"}));
    QCOMPARE(Dump("SELECT kind FROM events ORDER BY id"),
             (QStringList{"xray-on", "xray-off", "xray-on"}));
    QCOMPARE(Dump("SELECT change FROM intervals ORDER BY id"),
             (QStringList{"opened", "closed", "opened", "uncertain"}));
    QCOMPARE(Dump("SELECT COUNT(*), MAX(last_event_seq) FROM generators"), QStringList{"1|3"});
    QCOMPARE(Dump("SELECT COUNT(*) FROM gaps"), QStringList{"0"});
    // The queries' connection comes back too.
    const std::optional<VerifyReport> report = archive->Verify(&error);
    QVERIFY2(report, qPrintable(error));
    QVERIFY(report->Ok());
}

QTEST_GUILESS_MAIN(TestArchive)
#include "tst_archive.moc"
