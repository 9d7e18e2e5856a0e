// The shared mechanisms: settings store, guarded steps with the error report box,
// typed automation values and the registry, yielding while the program closes.
#include "Automation.h"
#include "Guard.h"
#include "ScriptedUi.h"
#include "Settings.h"
#include "TestEnv.h"
#include "Yield.h"

#include <QFile>
#include <QSettings>

using namespace mf;

class FoundationTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each test starts without a settings file, so leftovers from an earlier test cannot leak in.
    void init() { test::resetSettings(); }

    void settingsReadGivesDefaultWithoutCreatingKey() {
        QCOMPARE(settings::read("Option", "1"), QString("1"));
        QCOMPARE(settings::read("ShowAgain", "0"), QString("0"));
        // Reading never writes: the default comes back and no file is created.
        QVERIFY(!QFile::exists(test::settingsFile()));
    }

    // Values land under the program's ini section with their key, and a trailing space is kept as
    // written.
    void settingsWriteLandsInQuorvaneIniSection() {
        settings::write("Folder", "/home/u/out/");
        settings::write("Extension", "PSD ");
        QVERIFY(QFile::exists(test::settingsFile()));
        QSettings raw(test::settingsFile(), QSettings::IniFormat);
        QCOMPARE(raw.value("Marrowfield/Folder").toString(), QString("/home/u/out/"));
        QCOMPARE(raw.value("Marrowfield/Extension").toString(), QString("PSD "));
        QCOMPARE(settings::read("Folder", "x"), QString("/home/u/out/"));
    }

    void settingsWrittenByAnotherProcessAreSeen() {
        settings::write("Option", "2");
        {
            QSettings other(test::settingsFile(), QSettings::IniFormat);
            other.setValue("Marrowfield/Option", "3");
        }
        // The read sees a value written later by another writer, so it is not answered from a
        // cache of our own write.
        QCOMPARE(settings::read("Option", "1"), QString("3"));
    }

    // A step without a file gets its location plus " at line N". With a file, a CRLF and "file: "
    // plus the path are inserted, and "at line" follows the path with no space. An empty path
    // still prints "file: ". Two CRs then lead to the fixed closing line.
    void errorReportTextIsLaidOutExactly() {
        QCOMPARE(errorReportText("Boom", "in Tessaly11/7/2013.Form1.PushButton16_Click ", 100),
                 QString("Boom\r\nin Tessaly11/7/2013.Form1.PushButton16_Click at line 100\r\r"
                         "Please email screenshot of this message to support@quorvane.example"));
        QCOMPARE(errorReportText("Bad", "in X ", 132, QString("/a/b.psd")),
                 QString("Bad\r\nin X \r\nfile: /a/b.psdat line 132\r\r"
                         "Please email screenshot of this message to support@quorvane.example"));
        QCOMPARE(errorReportText("D", "in X ", 104, QString()),
                 QString("D\r\nin X \r\nfile: at line 104\r\r"
                         "Please email screenshot of this message to support@quorvane.example"));
    }

    // Each failing step shows one exclamation box with OK and returns false, and later steps still
    // run. std::bad_alloc is reported as "Out of memory". value returns its fallback, -1 here, on
    // failure. setFile adds the file line to boxes from then on.
    void guardReportsEachFailedStepAndGoesOn() {
        test::ScriptedUi ui;
        Guard g("in T ");
        QList<int> ran;
        QVERIFY(!g.step(100, [&] {
            ran << 100;
            throw AppError(53, "File not found");
        }));
        QVERIFY(g.step(102, [&] { ran << 102; }));
        QVERIFY(!g.step(104, [&] { throw std::bad_alloc(); }));
        g.setFile("/x.psd");
        const int v = g.value(
            106, []() -> int { throw AppError(11, "Division by zero"); }, -1);
        QCOMPARE(v, -1);
        QCOMPARE(ran, (QList<int>{100, 102}));
        QCOMPARE(g.failures(), 3);
        const auto boxes = ui.messages();
        QCOMPARE(boxes.size(), 3);
        for (const auto& box : boxes) {
            QCOMPARE(box.title, QString("Application Error"));
            QCOMPARE(box.icon, MsgIcon::Exclamation);
            QCOMPARE(box.buttons, MsgButtons::Ok);
        }
        QVERIFY(boxes[0].text.startsWith("File not found\r\nin T at line 100\r\r"));
        QVERIFY(boxes[1].text.startsWith("Out of memory\r\nin T at line 104"));
        QVERIFY(boxes[2].text.startsWith("Division by zero\r\nin T \r\nfile: /x.psdat line 106"));
    }

    // Once closing has begun, yielding inside a guarded step unwinds through the Guard without a
    // box, and runHandler stops it there. The reset comes before the checks so that a failed check
    // cannot leave closing on.
    void closingUnwindsThroughGuardedStepsWithoutABox() {
        test::ScriptedUi ui;
        bool after = false;
        beginClosing();
        runHandler([&] {
            Guard g("in T ");
            g.step(100, [] { yieldToEvents(); });
            after = true;
        });
        resetClosingForTest();
        QVERIFY(!after);
        QVERIFY(ui.calls.isEmpty());
    }

    // Int16 and Int32 stay distinct. A real with no fraction converts to an integer exactly, so
    // 3.0 gives 3.
    void valuesKeepTheirIntegerWidth() {
        QCOMPARE(Value::int16(2).type(), Value::Type::Int16);
        QCOMPARE(Value::int32(2).type(), Value::Type::Int32);
        QCOMPARE(Value(QString("a")).type(), Value::Type::Text);
        QCOMPARE(Value::int16(2).describe(), QString("Int16(2)"));
        QCOMPARE(Value(QString("a.psd")).describe(), QString("Text(\"a.psd\")"));
        QCOMPARE(Value::int16(-7).toInt(), -7);
        QCOMPARE(Value::real(3.0).toInt(), 3);
    }

    void valueConversionsRaiseTypeMismatch_data() {
        QTest::addColumn<int>("which");
        QTest::newRow("object from text") << 0;
        QTest::newRow("int from text") << 1;
        QTest::newRow("int from fraction") << 2;
        QTest::newRow("text from object") << 3;
    }
    // Each case must raise AppError instead of converting: text to object or number, 2.5 to an
    // integer (no rounding), and an object to text.
    void valueConversionsRaiseTypeMismatch() {
        QFETCH(int, which);
        try {
            switch (which) {
            case 0:
                Value("x").toObject();
                break;
            case 1:
                Value("12").toInt();
                break;
            case 2:
                Value::real(2.5).toInt();
                break;
            case 3:
                Value(ObjectRef()).toText();
                break;
            }
            QFAIL("no error");
        } catch (const AppError& e) {
            QVERIFY(e.number() == err::TypeMismatch || e.number() == 424);
        }
    }

    // An unregistered name raises 429 with its text. A factory that returns null raises too, and
    // remove makes a name unknown again.
    void registryCreatesOnlyWhatIsRegistered() {
        struct Dummy : AutomationObject {
            Value call(const QString&, const Args&) override { return Value::int32(1); }
        };
        try {
            AutomationRegistry::create("Nothing.Here");
            QFAIL("created");
        } catch (const AppError& e) {
            QCOMPARE(e.number(), 429);
            QCOMPARE(e.description(), QString("ActiveX component can't create object"));
        }
        AutomationRegistry::add("Test.Dummy", [] { return std::make_shared<Dummy>(); });
        QVERIFY(AutomationRegistry::create("Test.Dummy") != nullptr);
        AutomationRegistry::add("Test.Null", [] { return ObjectRef(); });
        QVERIFY_THROWS_EXCEPTION(AppError, AutomationRegistry::create("Test.Null"));
        AutomationRegistry::remove("Test.Dummy");
        QVERIFY_THROWS_EXCEPTION(AppError, AutomationRegistry::create("Test.Dummy"));
    }
};

MF_TEST_MAIN(FoundationTest)
#include "tst_foundation.moc"
