/*
 * Implements the scripted Ui for tests. Each dialog call is appended to calls in order and then
 * answered from its matching queue, or with a fixed fallback once that queue is empty.
 */
#include "ScriptedUi.h"

namespace mf::test {

MsgAnswer ScriptedUi::messageBox(const QString& text, const QString& title, MsgIcon icon,
                                 MsgButtons buttons) {
    calls.append({QStringLiteral("message"), text, title, icon, buttons, {}});
    // The hook runs after the call is recorded, so it also sees the call in calls.
    if (onMessage)
        onMessage(calls.last());
    if (!answers.isEmpty())
        return answers.dequeue();
    // With no scripted answer left, a YesNo box gets No and any other box gets Ok.
    return buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
}

QString ScriptedUi::inputBox(const QString& prompt, const QString& title,
                             const QString& defaultText) {
    calls.append(
        {QStringLiteral("input"), prompt, title, MsgIcon::None, MsgButtons::Ok, defaultText});
    return inputs.isEmpty() ? defaultText : inputs.dequeue();
}

QStringList ScriptedUi::openFiles(const QString& title, const QString& filter) {
    // The title goes in text and the filter in extra, which leaves title empty.
    calls.append({QStringLiteral("openFiles"), title, {}, MsgIcon::None, MsgButtons::Ok, filter});
    return fileChoices.isEmpty() ? QStringList() : fileChoices.dequeue();
}

QString ScriptedUi::browseForFolder(const QString& prompt) {
    calls.append({QStringLiteral("folder"), prompt, {}, MsgIcon::None, MsgButtons::Ok, {}});
    return folders.isEmpty() ? QString() : folders.dequeue();
}

void ScriptedUi::openUrl(const QUrl& url) {
    calls.append(
        {QStringLiteral("openUrl"), url.toString(), {}, MsgIcon::None, MsgButtons::Ok, {}});
}

QList<ScriptedUi::Call> ScriptedUi::messages() const {
    QList<Call> result;
    for (const Call& c : calls)
        if (c.kind == QLatin1String("message"))
            result.append(c);
    return result;
}

} // namespace mf::test
