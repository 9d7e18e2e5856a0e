// The table of options: every row parses in each of its spellings, sets something, and
// shows in --help and in the manual page's list.
#include "Options.h"
#include "TestEnv.h"

#include <QTest>

using namespace mf::split;

namespace {

// What an option may change, as text to compare.
QString describe(const Options& o) {
    // Packs every field an option can set into one string, so an option counts as having taken
    // effect when its string differs from the one for defaults. Paired flags are folded into one
    // number, canvas*2+render, so canvas alone gives 2, render alone 1 and both 3.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7%8%9%10%11%12%13")
               .arg(int(o.format))
               .arg(o.output, o.extensions.join(','))
               .arg(o.jobs)
               .arg(o.pngLevel)
               .arg(o.quality.value_or(-1))
               .arg(o.verbose)
               .arg(o.portableNames)
               .arg(o.visibleOnly)
               .arg(o.canvas * 2 + o.render)
               .arg(o.manifest)
               .arg(o.srgb)
               .arg(o.help * 2 + o.version) +
           QString::number(o.maxPixels) + QString::number(o.merge.value_or(-1));
}

// A value each option takes that differs from its default.
const QHash<QString, QString> kValues{{"format", "png"},   {"output", "/tmp/"}, {"extension", "x"},
                                      {"jobs", "1023"},    {"png-level", "9"},  {"quality", "5"},
                                      {"max-pixels", "7"}, {"merge", "2"}};

} // namespace

// Walks optionTable() once and checks each row against the parser, the help text and the roff
// list.
class OptionsTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyOptionParsesAndIsDescribed() {
        // The baseline is a run with only a document path, so an option that changes nothing fails
        // the inequality check below.
        const QString defaults = describe(*parseArguments({"doc"}).options);
        const QString help = helpText();
        const QString roff = optionsRoff();
        // The manual page must hold exactly one .TP entry per table row, so a row without a manual
        // entry, or an extra entry, fails here.
        QCOMPARE(roff.count(".TP\n"), qsizetype(optionTable().size()));
        for (const OptionRow& row : optionTable()) {
            const QString name = QStringLiteral("--") + row.longName;
            // Every row that takes an argument needs a sample value in kValues; otherwise it would
            // be tried with an empty value.
            QVERIFY2(!row.argument || kValues.contains(row.longName), row.longName);
            const QString value = kValues.value(row.longName);
            // A flag has only its long spelling; an option with an argument replaces that with the
            // two-word and '=' forms, e.g. --jobs 1023 and --jobs=1023, and a short name adds -X
            // VALUE.
            QList<QStringList> spellings{{name}};
            if (row.argument)
                spellings = {{name, value}, {name + '=' + value}};
            if (row.shortName)
                spellings.append(QStringList{QStringLiteral("-") + row.shortName} +
                                 (row.argument ? QStringList{value} : QStringList{}));
            for (const QStringList& args : spellings) {
                // The trailing document path keeps a missing-PATH error from hiding the option's
                // own result.
                const Parsed parsed = parseArguments(args + QStringList{"doc"});
                QVERIFY2(parsed.options, qPrintable(args.join(' ') + ": " + parsed.error));
                // The parse must succeed and also change the described options, so an option that
                // parses but sets nothing fails.
                QVERIFY2(describe(*parsed.options) != defaults, qPrintable(args.join(' ')));
            }
            // A help line is two spaces, then '-s, ' or four spaces, the long name, an optional
            // argument name, at least one space, and the first line of the row's help, escaped so
            // it matches literally.
            QVERIFY2(
                help.contains(QRegularExpression(
                    QStringLiteral("\n  %1%2( %3)? +%4")
                        .arg(row.shortName ? QStringLiteral("-%1, ").arg(row.shortName)
                                           : QStringLiteral("    "),
                             name, row.argument ? row.argument : "",
                             QRegularExpression::escape(QString(row.help).section('\n', 0, 0))))),
                row.longName);
            // Roff writes hyphens as backslash-hyphen, so the long name is searched for in that
            // form.
            QVERIFY2(roff.contains(QString(row.longName).replace('-', "\\-")), row.longName);
        }
    }
};

MF_TEST_MAIN(OptionsTest)
#include "tst_options.moc"
