#pragma once

#include "Automation.h"

#include <QColor>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

namespace mf::sim {

// One member of a simulated document: an ordinary layer or a group.
struct Node {
    QString name;
    bool group = false;
    QSize size{3, 2};       // layer: size of its picture
    int alpha = 255;        // layer: alpha of every pixel of its picture
    bool noPicture = false; // layer: "Copy" leaves the clipboard empty
    std::vector<Node> children;

    static Node layer(const QString& name, QSize size = {3, 2}) {
        Node n;
        n.name = name;
        n.size = size;
        return n;
    }
    static Node empty(const QString& name) { // a layer without pixels
        Node n = layer(name);
        n.noPicture = true;
        return n;
    }
    static Node groupOf(const QString& name, std::vector<Node> children) {
        Node n;
        n.name = name;
        n.group = true;
        n.children = std::move(children);
        return n;
    }
};

// A recorded call: the object's name, the member, and each argument as
// Value::describe() gives it, e.g. {"a.psd>Front", "layers", {"Int16(1)"}}.
struct Call {
    QString object;
    QString member;
    QStringList args;
    QString text() const; // a.psd>Front.layers(Int16(1))
};

// A recording stand-in for the host application. A test describes documents by
// path; every call on the application, its documents, layer lists and members is
// recorded in order. Object names: "app"; a document by its file name; its list as
// document + ".layers"; a member as its container's name + ">" + its own name; a
// document opened from a BMP file as "temp".
//
// "Copy" empties the clipboard, then puts the layer's picture on it: its size, every
// pixel colourOf(object name) with the layer's alpha. "SaveAs" of a temporary
// document writes the opened BMP's bytes to the target, through a temporary file
// renamed over it.
class SimHost {
public:
    SimHost();
    ~SimHost(); // unregisters when still registered
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    void addDocument(const QString& path, std::vector<Node> members);

    // Makes every call of `member` on `object` ("*": any object) raise AppError with
    // `number` and `description`; after `skip` matching calls have succeeded, and for
    // `times` calls (-1: all).
    void failOn(const QString& object, const QString& member, const QString& description,
                int number = err::Automation, int skip = 0, int times = -1);
    // Makes creating the application object fail.
    void failCreation(bool fail = true);

    // Registers under mf::kHostProgId (or `progId`); each creation gives a new
    // application object, recorded as the call {"", "create", {progId}}.
    void install(const QString& progId = kHostProgId);
    void uninstall();

    const QList<Call>& calls() const;
    QStringList log() const; // calls as text
    void clearLog();

    static QColor colourOf(const QString& objectName);

    struct State;

private:
    std::shared_ptr<State> state_;
    QString registered_;
};

} // namespace mf::sim
