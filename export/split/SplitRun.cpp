/*
 * Serves as the UI of a batch run over the documents. runBatch calls back into it when a document
 * opens and when each member is visited; in return it records each member's outcome, renders
 * merged or rendered pictures when asked, and queues each file write for a worker. docs_ is a
 * deque whose last entry is the document being walked. Write jobs update its records under
 * recordsMutex_. Output slots are reserved in submission order and filled by the workers. settle,
 * which the worker pool gets as its callback and which finish calls last, flushes the output and
 * writes each document's manifest once that document is walked and has no write pending.
 */
#include "SplitRun.h"

#include "AppError.h"
#include "Automation.h"
#include "BatchRun.h"
#include "Guard.h"
#include "LayerFiles.h"
#include "LayerRender.h"
#include "LayerWalk.h"
#include "ReplacingFile.h"
#include "RowFilters.h"
#include "RunSummary.h"
#include "Yield.h"

#include <QStringList>
#include <algorithm>
#include <list>

namespace mf::split {

namespace {

// Returns nullopt both when the object is not a Provider and when the query throws AppError, so
// callers treat either case as unknown facts. The if constexpr calls facts() for MemberFacts and
// documentFacts() for any other type.
template <class Facts, class Provider> std::optional<Facts> factsOf(const ObjectRef& object) {
    auto* provider = dynamic_cast<Provider*>(object.get());
    if (!provider)
        return std::nullopt;
    try {
        if constexpr (std::is_same_v<Facts, MemberFacts>)
            return provider->facts();
        else
            return provider->documentFacts();
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// A report box's text as lines, escaped.
QString boxLines(const QString& text) {
    return escaped(withLineBreaks(text), true) + QLatin1Char('\n');
}

// The group path and name of a member, "/" between them.
QString pathOf(const MemberRecord& m) {
    // For example, groups [A, B] and name L give "A/B/L"; a member with no groups gives just its
    // name.
    return QStringList(m.groups + QStringList{m.name}).join(QLatin1Char('/'));
}

// One failure's line after its "marrowfield-split: DOCUMENT: GROUPS/LAYER: " prefix.
QString failureLine(const QString& prefix, const QString& description, int step) {
    return prefix + escaped(description) + QStringLiteral(" (step %1)\n").arg(step);
}

// Writes one layer's file: whether it was written; when it failed, why, in `failure` (a stop
// is no failure of its own: the main thread reports it).
bool writeFile(const PixelSource& source, const QString& target, OutputFormat format,
               const WriteSettings& settings, qint64 maxPixels, QString& failure) {
    // A ProgramClosing is caught and leaves failure empty, so the caller counts neither a write
    // nor a failure.
    try {
        writeLayerFile(source, target, format, settings, maxPixels);
        return true;
    } catch (const AppError& e) {
        failure = e.description();
    } catch (const std::bad_alloc&) {
        failure = err::OutOfMemory.text();
    } catch (const ProgramClosing&) {
    }
    return false;
}

} // namespace

// names_ compares case-folded when portable names were asked for. setUi(this) here and
// setUi(nullptr) in the destructor bracket this object's lifetime.
SplitRun::SplitRun(const Options& options, QStringList documents, ProgressLine& progress,
                   OrderedOutput& output)
    : options_(options), documents_(std::move(documents)), progress_(progress), output_(output),
      names_(options.portableNames), workers_(options.jobs, [this] { settle(); }) {
    setUi(this);
}

SplitRun::~SplitRun() {
    setUi(nullptr);
}

MsgAnswer SplitRun::messageBox(const QString& text, const QString&, MsgIcon icon,
                               MsgButtons buttons) {
    output_.add(icon == MsgIcon::None ? stdout : stderr, boxLines(text));
    // No one can answer, so Yes/No questions get No and every other box gets Ok. Boxes without an
    // icon go to stdout, all others to stderr.
    return buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
}

void SplitRun::errorReport(const QString& text, const QString& description, int step) {
    // A layer's steps lie between the member's lookup and its last save step.
    const bool layerStep = step > 136 && step < 176 && step != 140;
    // Failures outside that range belong to the document as a whole and use -1.
    const qsizetype member = layerStep ? currentMember_ : -1;
    if (member >= 0) {
        const std::lock_guard lock(recordsMutex_);
        record(member).outcome = Outcome::Failed;
    }
    // firstFailure always runs, and it adds each first failure to reported_. Without --verbose,
    // only the first failure per member, or per document, is printed.
    if (!firstFailure(member) && !options_.verbose)
        return;
    output_.add(stderr, options_.verbose ? boxLines(text)
                                         : failureLine(failurePrefix(member), description, step));
}

QString SplitRun::entryText(int position) const {
    // Positions are 1-based, so 0, or any value past the end, throws.
    if (position < 1 || position > documents_.size())
        throw err::IndexOutOfBounds.error();
    return documents_[position - 1];
}

void SplitRun::yield() {
    yieldToEvents();
}

void SplitRun::documentOpened(const ObjectRef& document) {
    Document& d = docs_.back();
    // docs_.back() is the entry startDocument added. The flag keeps a repeated call for the same
    // document from doing the work again.
    if (d.opened)
        return;
    d.opened = true;
    d.record.facts = factsOf<DocumentFacts, DocumentProvider>(document);
    if (options_.srgb)
        if (auto* provider = dynamic_cast<DocumentProvider*>(document.get()))
            provider->setConvertToSrgb(true);
    // The profile is kept for embedding only when it is not sRGB and no conversion to sRGB was
    // requested.
    if (const auto& f = d.record.facts; f && f->profileIsNotSrgb && !options_.srgb)
        d.profile = f->iccProfile;
    if (options_.manifest)
        d.manifest = names_.claim(options_.output, baseName(d.record.path) + ".json");
    if (options_.merge || options_.render)
        if (auto* provider = dynamic_cast<DocumentProvider*>(document.get()))
            d.view = provider->view();
    // This is true only when merge holds 0; an empty optional is not equal to 0.
    if (options_.merge == 0)
        mergeDocument(d);
}

void SplitRun::mergeDocument(Document& d) {
    MemberRecord m;
    m.name = baseName(d.record.path);
    m.merged = true;
    // The picture record is set before the checks below, so it exists even when nothing can be
    // drawn.
    d.record.picture = std::move(m);
    if (!d.view.document)
        return;
    const FormatEntry* entry = formatEntry(options_.format);
    PixelSource pixels;
    try {
        pixels = render::renderMerged(d.view, nullptr, d.record.picture->notes);
    } catch (const AppError& e) {
        d.record.picture->outcome = Outcome::Failed;
        // A render failure uses member -1, so it is reported as the document's failure, under the
        // format's save step, or 0 without a format entry.
        errorReport(e.description(), e.description(), entry ? entry->saveStep : 0);
        return;
    }
    renderNotes_.merge(d.record.picture->notes);
    // An empty picture, or a format without an entry, is recorded as NoPixels on the document's
    // picture.
    if (pixels.isEmpty() || !entry) {
        d.record.picture->outcome = Outcome::NoPixels;
        return;
    }
    submit(entry->saveStep, -1, pixels,
           heldStem(options_.output + d.record.picture->name) + entry->extension, options_.format,
           d.record.picture->name);
}

// A group drawn as one picture, named as a layer at its place would be.
void SplitRun::mergeGroup(Document& d, const MemberVisit& visit) {
    // visit calls this right after pushing the group's record, so currentMember_ is the group
    // itself.
    MemberRecord& m = record(currentMember_);
    m.merged = true;
    const FormatEntry* entry = formatEntry(options_.format);
    if (!currentModel_ || !entry)
        return;
    const PixelSource pixels = render::renderMerged(d.view, currentModel_, m.notes);
    renderNotes_.merge(m.notes);
    if (pixels.isEmpty()) {
        m.outcome = Outcome::NoPixels;
        ++passedOver_[Outcome::NoPixels];
        return;
    }
    // One NamePath per level, from the document's base name down through each group, so the
    // picture is named as a layer at the group's place would be.
    std::list<NamePath> names{NamePath(baseName(d.record.path))};
    for (const QString& g : visit.groups)
        names.push_back(names.back().within(g));
    const QString path =
        heldStem(outputStem(options_.output, names.back(), visit.position, visit.name)) +
        entry->extension;
    submit(entry->saveStep, currentMember_, pixels, path, options_.format, visit.name);
}

bool SplitRun::visit(const MemberVisit& visit) {
    // The previous member is settled first, so a layer left Pending is counted before the next
    // record is added.
    endMember();
    Document& d = docs_.back();
    MemberRecord m;
    m.groups = visit.groups;
    m.position = visit.position;
    m.name = visit.name;
    m.facts = factsOf<MemberFacts, FactsProvider>(visit.member);
    auto* provider = dynamic_cast<FactsProvider*>(visit.member.get());
    currentModel_ = provider && d.view.document ? &provider->modelMember() : nullptr;
    const bool shown = !m.facts || m.facts->visible;
    // A member lies in a hidden group when any group around it is hidden.
    hiddenGroups_.resize(size_t(visit.groups.size()));
    const bool inHidden =
        std::find(hiddenGroups_.begin(), hiddenGroups_.end(), true) != hiddenGroups_.end();
    // Merged pictures hold the groups at the merge depth and every layer inside them.
    const int level = int(visit.groups.size());
    // With --merge 1, every layer inside a top-level group is merged, while top-level layers are
    // still written alone. With --merge 0, every layer is merged.
    const bool merged = options_.merge && level >= *options_.merge;
    if (visit.group) {
        // The group's own flag is pushed after inHidden was computed, so its children see it.
        hiddenGroups_.push_back(!shown);
        m.outcome = Outcome::Group;
    } else if (options_.visibleOnly && (!shown || inHidden)) {
        m.outcome = Outcome::Hidden;
        ++passedOver_[Outcome::Hidden];
    } else if (merged) {
        m.outcome = Outcome::Merged;
        ++passedOver_[Outcome::Merged];
    }
    {
        // Write jobs take this lock to update records of this same document, so the vector may
        // only grow while the lock is held.
        const std::lock_guard lock(recordsMutex_);
        d.record.members.push_back(std::move(m));
        currentMember_ = qsizetype(d.record.members.size()) - 1;
    }
    if (visit.group) {
        // A group at the level just above the merge depth is drawn whole, but only when it and
        // every group around it are shown. For example, --merge 1 draws each top-level group.
        if (options_.merge && level + 1 == *options_.merge && shown && !inHidden)
            mergeGroup(d, visit);
        return true;
    }
    progress_.layer(
        escaped(QStringLiteral("%1: %2").arg(d.record.path, pathOf(d.record.members.back()))));
    // A layer goes on to export only while its outcome is still Pending; hidden and merged layers
    // stop here.
    return d.record.members.back().outcome == Outcome::Pending;
}

void SplitRun::exportLayer(int step, const PixelSource& pixels, const QString& path,
                           OutputFormat format, const QString& layerName) {
    // Without --render, or without a model member, the pixels are written as they came.
    if (!options_.render || !currentModel_) {
        submit(step, currentMember_, pixels, path, format, layerName);
        return;
    }
    MemberRecord& m = record(currentMember_);
    m.rendered = true;
    const PixelSource drawn =
        render::renderLayer(docs_.back().view, *currentModel_, pixels, m.notes);
    renderNotes_.merge(m.notes);
    submit(step, currentMember_, drawn, path, format, layerName);
}

void SplitRun::submit(int step, qsizetype member, const PixelSource& pixels, const QString& path,
                      OutputFormat format, const QString& layerName) {
    Document& d = docs_.back();
    // path already starts with the output folder. Only the part after it is claimed, and claim
    // puts the folder back in front.
    const QString target = names_.claim(options_.output, path.mid(options_.output.size()));
    PixelSource source = pixels;
    if (options_.canvas) {
        const auto& f = d.record.facts;
        // Without document facts, the canvas reaches just to the layer's far edge: a layer 100
        // wide at left 20 gives a width of 120.
        source = placedOnCanvas(pixels, f ? int(f->width) : pixels.left + pixels.width,
                                f ? int(f->height) : pixels.top + pixels.height);
    }
    {
        const std::lock_guard lock(recordsMutex_);
        MemberRecord& m = recordOf(d, member);
        m.outcome = Outcome::Written; // until the worker says otherwise
        m.file = target.mid(options_.output.size());
        m.placeX = source.left;
        m.placeY = source.top;
    }
    const WriteSettings settings{options_.pngLevel, options_.quality, d.profile, layerName};
    // The slot is reserved here on the main thread, so lines print in submission order, whichever
    // worker finishes first.
    const size_t slot = output_.reserve();
    Document* document = &d; // a deque's elements stay where they are as it grows
    // pending rises before the job is queued and falls only after its output is filled, so settle
    // never writes the manifest while a file of this document is in flight.
    ++d.pending;
    // The prefix is built now, while docs_.back() and the member path still describe this write,
    // and the job copies it.
    const QString prefix = failurePrefix(member);
    workers_.submit([=, this](const StopToken&) {
        QString report;
        if (writeFile(source, target, format, settings, options_.maxPixels, report))
            ++written_;
        if (!report.isEmpty()) {
            // Every write failure is printed and counted, both in failures_ and in reported_, not
            // only the first one per member.
            ++failures_;
            ++reported_;
            {
                const std::lock_guard lock(recordsMutex_);
                recordOf(*document, member).outcome = Outcome::Failed;
            }
            report =
                options_.verbose
                    ? boxLines(errorReportText(report, kRunLocation, step, document->record.path))
                    : failureLine(prefix, report, step);
        }
        output_.fill(slot, stderr, report);
        --document->pending;
    });
}

int SplitRun::finish() {
    // No document is left, so startDocument only ends the last member and marks the last document
    // walked. The drain and the final settle then write the remaining manifests.
    startDocument();
    workers_.drain();
    settle();
    return failures_;
}

QString SplitRun::summary(int otherFailures) const {
    // The summary counts reported_ plus the caller's other failures, not failures_.
    return summaryText({written_, reported_ + otherFailures, passedOver_, renderNotes_},
                       names_.renames());
}

// "marrowfield-split: DOCUMENT: GROUPS/LAYER: ", as far as they are known.
QString SplitRun::failurePrefix(qsizetype member) const {
    QString where;
    if (!docs_.empty())
        where = escaped(docs_.back().record.path) + QStringLiteral(": ");
    if (member >= 0)
        where +=
            escaped(pathOf(docs_.back().record.members[size_t(member)])) + QStringLiteral(": ");
    return kProgram + QStringLiteral(": ") + where;
}

// Whether this is the first failure of the member (or of the document, for -1): the
// failures that follow from it say nothing new.
bool SplitRun::firstFailure(qsizetype member) {
    // The key pairs the document's number in docs_ with the member index; for example, "2/-1" is
    // the second document itself.
    const QString key = QStringLiteral("%1/%2").arg(docs_.size()).arg(member);
    if (reportedKeys_.contains(key))
        return false;
    reportedKeys_.insert(key);
    ++reported_;
    return true;
}

// A layer met but given to no writer and not failed had nothing to write.
void SplitRun::endMember() {
    if (currentMember_ < 0)
        return;
    const std::lock_guard lock(recordsMutex_);
    MemberRecord& m = record(currentMember_);
    if (m.outcome == Outcome::Pending) {
        // A layer still Pending was neither written nor failed. It counts as OutsideCanvas when
        // its facts say so, and as NoPixels otherwise.
        m.outcome = m.facts && m.facts->outsideCanvas ? Outcome::OutsideCanvas : Outcome::NoPixels;
        ++passedOver_[m.outcome];
    }
    currentMember_ = -1;
}

// The batch run moves on to its next document (or ends).
void SplitRun::startDocument() {
    endMember();
    if (!docs_.empty())
        docs_.back().walked = true;
    hiddenGroups_.clear();
    // Adds one entry per call until every document has one, so the final call from finish adds
    // nothing.
    if (qsizetype(docs_.size()) < documents_.size()) {
        docs_.emplace_back();
        docs_.back().record.path = documents_[qsizetype(docs_.size()) - 1];
        docs_.back().record.canvas = options_.canvas;
    }
}

// Prints what is due and writes the manifests of documents whose files are all done.
void SplitRun::settle() {
    output_.flush();
    // Manifests go out in document order. The loop stops at the first document that is not yet
    // walked or still has writes pending, and manifestsDone_ resumes from there on the next call.
    for (; manifestsDone_ < docs_.size(); ++manifestsDone_) {
        Document& d = docs_[manifestsDone_];
        if (!d.walked || d.pending > 0)
            return;
        if (!d.manifest.isEmpty())
            writeManifest(d);
    }
}

void SplitRun::writeManifest(Document& d) {
    QByteArray json;
    {
        const std::lock_guard lock(recordsMutex_);
        // The records are read under the same lock the write jobs use.
        json = manifestJson(d.record);
    }
    ReplacingFile file(d.manifest);
    // A failed open, a short write or a failed commit is reported with the file's error and not
    // counted as written.
    if (!file.open() || file.device().write(json) != json.size() || !file.commit())
        output_.add(
            stderr,
            QStringLiteral("%1: %2: %3\n").arg(kProgram, escaped(d.manifest), file.errorString()));
    else
        ++written_;
}

} // namespace mf::split
