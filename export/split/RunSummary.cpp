/*
 * Builds the closing text of a run from a RunTally and the list of renamed outputs. The first line
 * holds the counts, followed by one line per note that was not drawn or was approximated, and one
 * line per rename.
 */
#include "RunSummary.h"

#include "Terminal.h"

#include <QStringList>

namespace mf::split {

namespace {
QString plural(qint64 n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}
} // namespace

QString summaryText(const RunTally& tally,
                    const std::vector<std::pair<QString, QString>>& renames) {
    QStringList passed;
    qint64 total = 0;
    // The three reasons appear in this fixed order and only when their count is non-zero, and they
    // add up to the passed-over total. Merged layers are counted in a clause of their own. For
    // example, 3 layers without pixels and 1 hidden layer give "4 layers passed over (3 with no
    // pixels, 1 " followed by the Hidden reason's text.
    for (const Outcome o : {Outcome::NoPixels, Outcome::OutsideCanvas, Outcome::Hidden})
        if (const auto it = tally.passedOver.find(o); it != tally.passedOver.end() && it->second) {
            total += it->second;
            passed << QStringLiteral("%1 %2")
                          .arg(it->second)
                          .arg(o == Outcome::NoPixels ? QStringLiteral("with no pixels")
                                                      : passedOverReason(o));
        }
    QString text = plural(tally.written, "file written", "files written");
    if (total)
        text += QStringLiteral(", %1 passed over (%2)")
                    .arg(plural(total, "layer", "layers"), passed.join(QStringLiteral(", ")));
    if (const auto it = tally.passedOver.find(Outcome::Merged);
        it != tally.passedOver.end() && it->second)
        text += QStringLiteral(", %1 drawn into merged pictures")
                    .arg(plural(it->second, "layer", "layers"));
    // The failure count is printed even when it is 0, and it ends the first line.
    text += QStringLiteral(", %1.\n").arg(plural(tally.failed, "failure", "failures"));
    for (auto it = tally.notes.notDrawn.begin(); it != tally.notes.notDrawn.end(); ++it)
        text += QStringLiteral("Not drawn: %1 %2\n").arg(it.value()).arg(it.key());
    for (auto it = tally.notes.approximated.begin(); it != tally.notes.approximated.end(); ++it)
        text += QStringLiteral("Approximated: %1 %2\n").arg(it.value()).arg(it.key());
    // Each rename line is escaped as a whole, since both paths may hold layer names.
    for (const auto& [wanted, got] : renames)
        text += escaped(QStringLiteral("%1 saved as %2: the name was taken earlier in this run")
                            .arg(wanted, got)) +
                QLatin1Char('\n');
    return text;
}

} // namespace mf::split
