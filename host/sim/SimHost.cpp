/*
 * Simulates the host application's automation objects for tests. A registered factory builds an
 * Application, which opens documents the test described, or BMP files, and hands out document,
 * layer-list and member objects. Every call goes through SimObject::call, which records it in the
 * shared State and may throw a scheduled failure before the subclass's answer runs. All objects
 * share one State; the factory holds it only weakly, so it creates nothing once the State is gone.
 * Unknown members raise NoSuchMember and wrong argument counts raise WrongArgumentCount.
 */
#include "SimHost.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QSaveFile>

namespace mf::sim {

// One failure scheduled by failOn: skip counts the matching calls still allowed to succeed, and
// times counts the failures left, where a negative value never runs out and zero is used up.
struct Failure {
    QString object;
    QString member;
    QString description;
    int number;
    int skip;
    int times;
};

// Shared by the SimHost and every object the factory creates, so all calls land in one log and all
// objects see the same failures.
struct SimHost::State {
    QHash<QString, std::shared_ptr<const Node>> documents;
    QList<Call> calls;
    std::vector<Failure> failures;
    bool failCreate = false;

    // Records the call, then raises when the test chose it to fail.
    void enter(const QString& object, const QString& member, const Args& args) {
        // The call is logged before failures are checked, so a call that fails still appears in
        // the log.
        Call call{object, member, {}};
        for (const Value& v : args)
            call.args.append(v.describe());
        calls.append(call);
        // Entries are tried in the order they were added. A matching entry with skips left uses
        // one up and lets the search go on, so a later entry may still throw. For example, with
        // skip 1 and times 2, the first call succeeds, the next two throw, and the fourth
        // succeeds.
        for (Failure& f : failures) {
            // "*" matches any object name; the member must match exactly.
            if ((f.object != QLatin1String("*") && f.object != object) || f.member != member)
                continue;
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            if (f.times == 0)
                continue;
            if (f.times > 0)
                --f.times;
            throw AppError(f.number, f.description);
        }
    }
};

namespace {

using StatePtr = std::shared_ptr<SimHost::State>;

// Marked noreturn so that answer() can end with a call to it instead of a return.
[[noreturn]] void noMember() {
    throw err::NoSuchMember.error();
}

void expectArgs(const Args& args, size_t count) {
    if (args.size() != count)
        throw err::WrongArgumentCount.error();
}

// call is final so that no subclass can bypass recording and failure injection; subclasses only
// supply answer.
class SimObject : public AutomationObject {
public:
    SimObject(StatePtr state, QString name) : state_(std::move(state)), name_(std::move(name)) {}
    Value call(const QString& member, const Args& args) final {
        state_->enter(name_, member, args);
        return answer(member, args);
    }

protected:
    virtual Value answer(const QString& member, const Args& args) = 0;
    StatePtr state_;
    QString name_;
};

// Answers only Count, giving the child count taken when the list object was made.
class LayerList : public SimObject {
public:
    LayerList(StatePtr state, QString name, int count)
        : SimObject(std::move(state), std::move(name)), count_(count) {}

private:
    Value answer(const QString& member, const Args& args) override {
        if (member != QLatin1String("Count"))
            noMember();
        expectArgs(args, 0);
        return Value::int32(count_);
    }
    int count_;
};

// A document or a member of one; `node` lives as long as `root`.
class NodeObject : public SimObject {
public:
    NodeObject(StatePtr state, QString name, std::shared_ptr<const Node> root, const Node* node,
               bool isDocument)
        : SimObject(std::move(state), std::move(name)), root_(std::move(root)), node_(node),
          isDocument_(isDocument) {}

private:
    Value answer(const QString& member, const Args& args) override {
        // A document always counts as a container; its root is built by groupOf, so its children
        // are the document's top-level members.
        const bool container = isDocument_ || node_->group;
        // With no argument, "layers" gives the list object; with one, it gives the member at that
        // 1-based position, so 1 is children[0]. A layer that is not a group falls through to the
        // later checks.
        if (member == QLatin1String("layers") && container) {
            if (args.empty())
                return Value(ObjectRef(std::make_shared<LayerList>(
                    state_, name_ + QStringLiteral(".layers"), int(node_->children.size()))));
            expectArgs(args, 1);
            const qint32 position = args[0].toInt();
            // With three children, positions 0 and 4 both raise "No such element".
            if (position < 1 || position > qint32(node_->children.size()))
                throw err::Automation.saying(QStringLiteral("No such element"));
            // The pointer into the const tree stays valid because each NodeObject holds root_.
            const Node* child = &node_->children[size_t(position - 1)];
            return Value(ObjectRef(std::make_shared<NodeObject>(
                state_, name_ + QLatin1Char('>') + child->name, root_, child, false)));
        }
        // Documents answer only layers and Close; TypeName, name and Copy are for members only.
        if (isDocument_) {
            if (member != QLatin1String("Close"))
                noMember();
            return {};
        }
        if (member == QLatin1String("TypeName")) {
            expectArgs(args, 0);
            return Value(node_->group ? QStringLiteral("LayerSet") : QStringLiteral("ArtLayer"));
        }
        if (member == QLatin1String("name")) {
            expectArgs(args, 0);
            return Value(node_->name);
        }
        // Only layers answer Copy; groups end at noMember.
        if (member == QLatin1String("Copy") && !node_->group) {
            expectArgs(args, 0);
            QClipboard* clipboard = QGuiApplication::clipboard();
            // The clipboard is cleared first, so a layer marked noPicture leaves it empty.
            clipboard->clear();
            if (!node_->noPicture) {
                QImage picture(node_->size, QImage::Format_ARGB32);
                // The colour comes from the object name alone, so a test can compute the expected
                // pixels with colourOf.
                QColor colour = SimHost::colourOf(name_);
                colour.setAlpha(node_->alpha);
                picture.fill(colour);
                clipboard->setImage(picture);
            }
            return {};
        }
        noMember();
    }

    std::shared_ptr<const Node> root_;
    const Node* node_;
    bool isDocument_;
};

// A document the host opened from a BMP file.
class TempDocument : public SimObject {
public:
    TempDocument(StatePtr state, QString source)
        : SimObject(std::move(state), QStringLiteral("temp")), source_(std::move(source)) {}

private:
    Value answer(const QString& member, const Args& args) override {
        if (member == QLatin1String("Close"))
            return {};
        if (member != QLatin1String("SaveAs"))
            noMember();
        expectArgs(args, 1);
        const QString target = args[0].toText();
        // The BMP is read again at SaveAs time, so if it is removed after Open, SaveAs raises "The
        // opened file is gone".
        QFile in(source_);
        if (!in.open(QIODevice::ReadOnly))
            throw err::Automation.saying(QStringLiteral("The opened file is gone"));
        const QByteArray bytes = in.readAll();
        // QSaveFile writes to a temporary file and commit renames it over the target, so a failed
        // save leaves the target as it was.
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
            throw err::Automation.saying(
                QStringLiteral("Cannot save \"%1\": %2").arg(target, out.errorString()));
        return {};
    }
    QString source_;
};

class Application : public SimObject {
public:
    explicit Application(StatePtr state) : SimObject(std::move(state), QStringLiteral("app")) {}

private:
    Value answer(const QString& member, const Args& args) override {
        if (member == QLatin1String("quit"))
            return {};
        if (member != QLatin1String("Open"))
            noMember();
        expectArgs(args, 1);
        const QString path = args[0].toText();
        // A document added with addDocument wins over a BMP file at the same path; its object is
        // named by the path's file name and wraps the root node itself.
        if (const auto it = state_->documents.constFind(path); it != state_->documents.constEnd())
            return Value(ObjectRef(std::make_shared<NodeObject>(state_, QFileInfo(path).fileName(),
                                                                *it, it->get(), true)));
        // Only an existing file ending in .bmp, in any letter case, opens as a temporary document;
        // any other path raises.
        if (path.endsWith(QLatin1String(".bmp"), Qt::CaseInsensitive) && QFileInfo::exists(path))
            return Value(ObjectRef(std::make_shared<TempDocument>(state_, path)));
        throw err::Automation.saying(
            QStringLiteral("Cannot open \"%1\": no such document").arg(path));
    }
};

} // namespace

QString Call::text() const {
    return object + QLatin1Char('.') + member + QLatin1Char('(') + args.join(QStringLiteral(", ")) +
           QLatin1Char(')');
}

SimHost::SimHost() : state_(std::make_shared<State>()) {}

// The factory is removed from the registry before the State can go away.
SimHost::~SimHost() {
    uninstall();
}

void SimHost::addDocument(const QString& path, std::vector<Node> members) {
    auto root =
        std::make_shared<Node>(Node::groupOf(QFileInfo(path).fileName(), std::move(members)));
    state_->documents.insert(path, std::move(root));
}

void SimHost::failOn(const QString& object, const QString& member, const QString& description,
                     int number, int skip, int times) {
    state_->failures.push_back({object, member, description, number, skip, times});
}

void SimHost::failCreation(bool fail) {
    state_->failCreate = fail;
}

void SimHost::install(const QString& progId) {
    // Any earlier registration is removed first, so this host has at most one prog ID registered
    // at a time.
    uninstall();
    registered_ = progId;
    std::weak_ptr<State> weak = state_;
    // The lambda captures a weak pointer, so the registry entry does not keep the State alive.
    AutomationRegistry::add(progId, [weak, progId]() -> ObjectRef {
        const StatePtr state = weak.lock();
        if (!state)
            return nullptr;
        // Creation is logged with an empty object name, which log() prints as "create(progId)".
        state->calls.append({QString(), QStringLiteral("create"), {progId}});
        // failCreate is checked after logging, so a refused creation is still recorded.
        if (state->failCreate)
            return nullptr;
        return std::make_shared<Application>(state);
    });
}

void SimHost::uninstall() {
    // An empty name means nothing is registered, so calling this twice removes only once.
    if (!registered_.isEmpty())
        AutomationRegistry::remove(registered_);
    registered_.clear();
}

const QList<Call>& SimHost::calls() const {
    return state_->calls;
}

QStringList SimHost::log() const {
    QStringList lines;
    for (const Call& c : state_->calls)
        lines.append(c.object.isEmpty() ? c.member + QLatin1Char('(') + c.args.join(", ") + ')'
                                        : c.text());
    return lines;
}

void SimHost::clearLog() {
    state_->calls.clear();
}

// The first three bytes of the SHA-1 digest of the UTF-8 name become red, green and blue, with
// full alpha, so a name always gives the same colour.
QColor SimHost::colourOf(const QString& objectName) {
    const QByteArray digest =
        QCryptographicHash::hash(objectName.toUtf8(), QCryptographicHash::Sha1);
    return QColor(quint8(digest[0]), quint8(digest[1]), quint8(digest[2]));
}

} // namespace mf::sim
