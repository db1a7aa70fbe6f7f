#pragma once

#include "update/PackageExtractor.h"
#include "update/UpdateState.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkReply;
class QNetworkRequest;

namespace quorel {

// The single controller of the software update: checks the maker's pages, publishes the outcome
// as a state the update window renders, downloads a package with progress and hands it to the
// installer. GUI thread only.
class UpdateManager : public QObject {
    Q_OBJECT

public:
    // Everything the manager reaches outside itself; the defaults are the application's own.
    struct Environment {
        QList<QUrl> candidateURLs;  // pages, in the order they are tried
        QByteArray publicKey;       // the minisign key packages must be signed with
        QString targetPath;         // the installed bundle to replace
        QString tempFolder;         // downloads, work folder and hand-off script
        qint64 processId = 0;       // the hand-off script waits for it to end
        std::function<void()> quit; // the application's normal quit path
        std::function<void(const QUrl &)> openURL;
        PackageExtractor::Limits limits;
        int minimumCheckingMs = 500; // how long the checking card stays at least
        int requestTimeoutMs = 8000; // how long a page or the signature may send nothing
        int pageTimeoutMs = 12000;   // how long a whole page or signature may take
        int downloadTimeoutMs = 60000; // how long the package may send nothing
        qint64 maxPageBytes = 4 << 20; // the most a page may hold, whatever its server states
    };

    static UpdateManager &shared();
    static Environment defaultEnvironment();

    explicit UpdateManager(Environment environment, QObject *parent = nullptr);
    ~UpdateManager() override;

    static inline const QString ignoredVersionKey = QStringLiteral("ignoredUpdateVersion");

    const UpdateState &state() const { return m_state; }
    // Always notifies, even when unchanged.
    void setState(const UpdateState &state);
    bool isChecking() const { return m_isChecking; }

    // The running version: the application's version, or "1.1.5" when it has none.
    static QString currentVersion();
    static QString userAgent();
    // Decimal units: "0 B", "999 B", "1.00 KB", "15.3 KB", "123 MB", "1000 TB".
    static QString formatBytes(qint64 bytes);

    void checkForUpdates(bool isManual);
    void startAutoUpdate(const UpdateInfo &update);
    void openDownload(const UpdateInfo &update);
    void skipVersion(const QString &version);
    void dismiss();
    void cancelDownload();

Q_SIGNALS:
    void stateChanged();
    void changed();
    // The update window follows these two.
    void showWindowRequested();
    void closeWindowRequested();

private:
    struct CheckRun;

    QNetworkRequest pageRequest(const QUrl &url) const;
    void fetchCandidate(const std::shared_ptr<CheckRun> &run, qsizetype index);
    void finishCheck(const std::shared_ptr<CheckRun> &run);
    void publishCheck(const std::shared_ptr<CheckRun> &run);
    void closeWindow();
    void downloadFinished(QNetworkReply *reply, const QUrl &packageURL);
    // Stops the transfer, if any, and removes what it wrote.
    void abortDownload();
    void failDownload(const QString &message);
    void fetchSignature(const QUrl &packageURL, const QString &packagePath);
    void install(const QString &packagePath);
    void discardPartialDownload();

    Environment m_environment;
    UpdateState m_state;
    bool m_isChecking = false;
    QNetworkAccessManager m_network;
    QPointer<QNetworkReply> m_downloadReply;
    std::unique_ptr<QFile> m_partialFile;
    qint64 m_receivedBytes = 0;
};

} // namespace quorel
