#pragma once

#include "Manifest.h"
#include "Options.h"
#include "OutputNames.h"
#include "RunWindow.h"
#include "TaskPool.h"
#include "Terminal.h"
#include "Ui.h"

#include <QSet>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace mf::split {

inline const QString kProgram = QStringLiteral("marrowfield-split");

// The run of the command: the window the batch run drives, its direct way of writing
// layers, and the seam its messages go through. Messages become lines: "Done." on standard
// output, failures and warnings on standard error, each failure once, in the run's order.
class SplitRun : public NoDialogsUi, public RunWindow, public DirectExport {
public:
    SplitRun(const Options& options, QStringList documents, ProgressLine& progress,
             OrderedOutput& output);
    ~SplitRun() override;
    SplitRun(const SplitRun&) = delete;
    SplitRun& operator=(const SplitRun&) = delete;

    // Ui
    MsgAnswer messageBox(const QString& text, const QString&, MsgIcon icon,
                         MsgButtons buttons) override;
    void errorReport(const QString& text, const QString& description, int step) override;

    // RunWindow
    int entryCount() const override { return int(documents_.size()); }
    QString entryText(int position) const override;
    QString outputFolder() const override { return options_.output; }
    OutputFormat selectedFormat() const override { return options_.format; }
    void setProgressValue(int) override { startDocument(); }
    void setProgressText(const QString&) override {}
    void setBusy(bool) override {}
    void yield() override;
    DirectExport* directExport() override { return this; }

    // DirectExport
    void documentOpened(const ObjectRef& document) override;
    bool visit(const MemberVisit& visit) override;
    // Each layer's file is written on a worker, straight from the document's rows.
    void exportLayer(int step, const PixelSource& pixels, const QString& path, OutputFormat format,
                     const QString& layerName) override;

    // Waits for every file to be written; the failures among them.
    int finish();
    QString summary(int otherFailures) const;

private:
    struct Document {
        DocumentRecord record;
        bool opened = false;
        bool walked = false;
        QByteArray profile;       // embedded in the outputs
        QString manifest;         // its path, when one is written
        model::DocumentView view; // for drawing merged pictures
        std::atomic<int> pending{0};
    };

    MemberRecord& record(qsizetype member) { return recordOf(docs_.back(), member); }
    // -1: the document's own picture.
    static MemberRecord& recordOf(Document& d, qsizetype member) {
        return member < 0 ? *d.record.picture : d.record.members[size_t(member)];
    }
    void submit(int step, qsizetype member, const PixelSource& pixels, const QString& path,
                OutputFormat format, const QString& layerName);
    void mergeDocument(Document& d);
    void mergeGroup(Document& d, const MemberVisit& visit);
    QString failurePrefix(qsizetype member) const;
    bool firstFailure(qsizetype member);
    void endMember();
    void startDocument();
    void settle();
    void writeManifest(Document& d);

    const Options& options_;
    QStringList documents_;
    ProgressLine& progress_;
    OrderedOutput& output_;
    OutputNames names_;
    std::deque<Document> docs_; // one per document started, in run order
    size_t manifestsDone_ = 0;
    qsizetype currentMember_ = -1;
    const model::Member* currentModel_ = nullptr; // the current member in the model
    std::vector<bool> hiddenGroups_;              // of the groups around the current member
    std::mutex recordsMutex_;                     // the records, which workers update
    QSet<QString> reportedKeys_;
    std::map<Outcome, qint64> passedOver_;
    render::RenderNotes renderNotes_; // of every merged picture
    std::atomic<qint64> reported_{0};
    std::atomic<qint64> written_{0};
    std::atomic<int> failures_{0};
    TaskPool workers_; // last: its threads end before what they use
};

} // namespace mf::split
