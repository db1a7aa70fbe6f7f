#pragma once

#include "engine/ItemProcessor.h"
#include "models/ResizerItem.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QMimeData;

namespace quorel {
class ModelLibrary;
class ResizerOptions;

// The batch: the ordered items with the selection, the preview request, the drop highlight and
// the validation alert the views show. Lives on the GUI thread; every setter notifies.
class ResizerQueue : public QObject
{
    Q_OBJECT

public:
    enum class OpenPanel { files, folders };
    // Shows an open panel and returns the chosen URLs, or none on cancel. Set by the application,
    // so that this model never depends on a widget toolkit.
    using OpenPanelPresenter = std::function<QList<QUrl>(OpenPanel)>;

    static constexpr qsizetype kFirstIntakePart = 128;
    static constexpr qsizetype kIntakePart = 1000;

    explicit ResizerQueue(QObject *parent = nullptr);
    ~ResizerQueue() override;

    const QList<ResizerItemPtr> &items() const { return m_items; }
    bool isProcessing() const { return m_isProcessing; }
    std::optional<qsizetype> currentProcessingIndex() const { return m_currentProcessingIndex; }
    std::optional<QUuid> selectedItemId() const { return m_selectedItemId; }
    ResizerItemPtr previewItem() const { return m_previewItem; }
    bool isShowingPreview() const { return m_isShowingPreview; }
    bool isDropTargeted() const { return m_isDropTargeted; }
    std::optional<QString> validationAlertMessage() const { return m_validationAlertMessage; }
    bool isShowingValidationAlert() const { return m_isShowingValidationAlert; }

    ResizerItemPtr itemWithId(const QUuid &id) const;
    qsizetype indexOfItem(const QUuid &id) const;

    void setSelectedItemId(std::optional<QUuid> value);
    void setPreviewItem(const ResizerItemPtr &value);
    void setIsShowingPreview(bool value);
    void setIsDropTargeted(bool value);
    void setValidationAlertMessage(std::optional<QString> value);
    void setIsShowingValidationAlert(bool value);

    // Adds the supported image files named by the URLs, expanding folders recursively. The scan
    // runs in the background; new items arrive on the GUI thread in one change, or for a large
    // intake in a few (a first screenful at once, then parts of kIntakePart), in scan order.
    void addURLs(const QList<QUrl> &urls);
    // Appends items made elsewhere (a restored session), skipping sources already queued.
    void appendRestoredItems(const QList<ResizerItemPtr> &items);
    // True from an addURLs call until its items have arrived.
    bool isTakingIn() const { return m_intakesInFlight > 0; }
    // Takes the file URLs a drop carries; anything else in it is ignored.
    void handleDrop(const QMimeData *mimeData);
    void presentOpenFilesPanel();
    void presentOpenFolderPanel();
    void setOpenPanelPresenter(OpenPanelPresenter presenter) { m_openPanelPresenter = std::move(presenter); }

    // The engine that runs batches, and the sound of a finished batch; both set by the application.
    void setItemProcessor(ItemProcessor *processor) { m_processor = processor; }
    void setCompletionSound(std::function<void()> sound) { m_completionSound = std::move(sound); }
    // What a batch in an AI mode is checked against before it starts: a model known to be missing
    // refuses the batch. Without one, every model is taken to be there.
    void setModelLibrary(const ModelLibrary *library);
    // What shows a file in the file manager and what opens it; set by the application, so that
    // this model never talks to the desktop itself. Without them both requests do nothing.
    using FileAction = std::function<void(const QString &filePath)>;
    void setDesktopActions(FileAction reveal, FileAction open)
    {
        m_revealFile = std::move(reveal);
        m_openFile = std::move(open);
    }

    // Runs every waiting item, one at a time in list order, with this options object.
    void startProcessing(ResizerOptions &options);
    void retryItem(const QUuid &id, ResizerOptions &options);
    void resetItemForProcessing(const ResizerItemPtr &item, bool asQueued);

    double overallProgress() const;
    qsizetype completedCount() const;
    qsizetype failedCount() const;

    void removeItem(const QUuid &id);
    void clearCompleted();
    void clearAll();
    void stopProcessing();

    void showPreview(const ResizerItemPtr &item);
    void revealInFileManager(const QUrl &url);
    void openImage(const QUrl &url);

    // A file URL with "." and ".." resolved and links left alone; the identity of a source.
    static QString standardizedPath(const QUrl &url);

Q_SIGNALS:
    void itemsAboutToBeInserted(qsizetype first, qsizetype last);
    void itemsInserted();
    void itemsAboutToBeRemoved(qsizetype first, qsizetype last);
    void itemsRemoved();
    void itemsAboutToBeReset();
    void itemsReset();
    // Any change of `items`, after the specific signal above.
    void itemsChanged();
    // A field of one item changed.
    void itemChanged(ResizerItem *item);
    // An item's job succeeded with these settings (as the job saw them).
    void itemSucceeded(const quorel::ResizerItemPtr &item, const quorel::JobSettings &settings,
                       const quorel::ItemOutcome &outcome);

    void isProcessingChanged();
    void currentProcessingIndexChanged();
    void selectedItemIdChanged();
    void previewItemChanged();
    void isShowingPreviewChanged();
    void isDropTargetedChanged();
    void validationAlertMessageChanged();
    void isShowingValidationAlertChanged();
    // Emitted after every change of the queue, whatever it was.
    void changed();

    // An intake call has delivered its items (possibly none): lets callers and tests wait.
    void intakeFinished();

private:
    void appendScannedItems(const QList<ResizerItemPtr> &candidates, bool lastOfIntake);
    void watchItem(const ResizerItemPtr &item);
    void countStatus(const ResizerItem *item, ItemProcessingStatus::Kind kind, int delta);
    void replaceItems(QList<ResizerItemPtr> items);
    void setCurrentProcessingIndex(std::optional<qsizetype> value);
    void setIsProcessing(bool value);
    void selectFirstItemOrNothing();
    void applyChosenUrls(const QList<QUrl> &urls);
    void processNextItem(const QPointer<ResizerOptions> &options, const QUuid &batchID);
    void finishItem(const ResizerItemPtr &item, const ItemOutcome &outcome);

    QList<ResizerItemPtr> m_items;
    QSet<QString> m_sourcePaths; // of m_items: an intake of 10,000 files would otherwise hash them all for each part
    bool m_isProcessing = false;
    std::optional<qsizetype> m_currentProcessingIndex;
    std::optional<QUuid> m_selectedItemId;
    ResizerItemPtr m_previewItem;
    bool m_isShowingPreview = false;
    bool m_isDropTargeted = false;
    std::optional<QString> m_validationAlertMessage;
    bool m_isShowingValidationAlert = false;
    QUuid m_activeBatchID = QUuid::createUuid();

    OpenPanelPresenter m_openPanelPresenter;
    ItemProcessor *m_processor = nullptr;
    QPointer<const ModelLibrary> m_modelLibrary;
    std::function<void()> m_completionSound;
    FileAction m_revealFile;
    FileAction m_openFile;
    qsizetype m_completedCount = 0;
    qsizetype m_failedCount = 0;
    // The items being processed now (one while a batch runs), whose progress counts towards
    // the overall progress.
    QSet<const ResizerItem *> m_processingItems;
    bool m_insideProcessItem = false;
    int m_intakesInFlight = 0;
    // Cleared when the queue dies, so background scans stop early.
    std::shared_ptr<std::atomic_bool> m_alive = std::make_shared<std::atomic_bool>(true);

};

} // namespace quorel
