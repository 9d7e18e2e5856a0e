// Replays every committed fuzz input, the seed corpus and each finding's reproducer, through
// the fuzz targets' entry points without libFuzzer: a finding aborts the test.

#include "FuzzTargets.h"
#include "TestEnv.h"

class FuzzReplayTest : public QObject {
    Q_OBJECT

private slots:
    // The engine and the scratch folder must be ready before the first row runs.
    void initTestCase() { mf::fuzz::prepare(); }

    // Adds a row for every file under regressions and corpus for every target, named
    // set/target/file. Each corpus folder must hold at least one file; a regressions folder may be
    // empty.
    void replay_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("file");
        for (const char* set : {"regressions", "corpus"}) {
            for (const mf::fuzz::Target& t : mf::fuzz::kTargets) {
                const QDir dir(QStringLiteral(MF_FUZZ_DIR "/%1/%2").arg(set, t.name));
                const QStringList files = dir.entryList(QDir::Files, QDir::Name);
                QVERIFY2(!files.isEmpty() || set[0] == 'r',
                         qPrintable("no seeds in " + dir.path()));
                for (const QString& f : files)
                    QTest::newRow(qPrintable(QStringLiteral("%1/%2/%3").arg(set, t.name, f)))
                        << QString::fromLatin1(t.name) << dir.filePath(f);
            }
        }
    }

    // findTarget cannot return null here, since each row's target name comes from kTargets. A
    // finding aborts the process, which fails the test.
    void replay() {
        QFETCH(QString, target);
        QFETCH(QString, file);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        mf::fuzz::findTarget(target.toStdString())
            ->run(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    }
};

MF_TEST_MAIN(FuzzReplayTest)
#include "tst_replay.moc"
