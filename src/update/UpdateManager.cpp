/*
 * Runs an update from page check to installer hand-off, with each step started by the network
 * reply or timer before it. A check tries the candidate pages one after another and publishes one
 * state; a download streams into a part file, is renamed, gains its signature and goes to the
 * installer on a pool thread. Both report through setState(), which the window follows. The
 * transfer shares m_downloadReply and m_partialFile: a handler whose reply is no longer
 * m_downloadReply does nothing, so that pointer is cleared before a transfer is aborted.
 */
#include "update/UpdateManager.h"

#include "update/PackageSignature.h"
#include "update/UpdateInstaller.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

namespace quorel {

namespace {

// A fresh random part for temporary file names, so downloads that share the temp folder do not
// collide.
QString upperUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// An HTTP answer outside 200-299, as opposed to a request that failed on its way.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
           || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

// Gives the page as text, or nothing when it is not valid UTF-8, in which case the check moves on
// to the next candidate.
std::optional<QString> decodedPage(const QByteArray &body)
{
    // Stateless makes a sequence cut off at the end of the body an error; otherwise the decoder
    // would hold it back, waiting for more input.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(body);
    if (!utf8.hasError())
        return text;
    // ASCII is a subset of UTF-8, so a body that failed above fails here too; kept for the rule.
    for (const char c : body)
        if (static_cast<unsigned char>(c) > 0x7F)
            return std::nullopt;
    return QString::fromLatin1(body);
}

// The folder of a fetched page, ending in "/".
QUrl pageFolder(const QUrl &pageURL)
{
    QUrl folder = pageURL.path().endsWith(u'/') ? pageURL : pageURL.resolved(QUrl(QStringLiteral(".")));
    folder.setQuery(QString());
    folder.setFragment(QString());
    QString text = folder.toString(QUrl::FullyEncoded);
    if (!text.endsWith(u'/')) {
        const QUrl slashed(text + u'/', QUrl::StrictMode);
        if (slashed.isValid())
            return slashed;
    }
    return folder;
}

// "1 GiB", "64 KiB", "1500 bytes".
QString sizeLimitText(qint64 bytes)
{
    // Largest unit first, and only exact multiples count: 4194304 gives "4 MiB", 1572864 is no
    // whole MiB and gives "1536 KiB", and 1500 falls through to bytes.
    const std::pair<qint64, const char *> units[] = {{qint64(1) << 30, "GiB"}, {qint64(1) << 20, "MiB"}, {1024, "KiB"}};
    for (const auto &[unit, name] : units)
        if (bytes >= unit && bytes % unit == 0)
            return QStringLiteral("%1 %2").arg(bytes / unit).arg(QLatin1String(name));
    return QStringLiteral("%1 bytes").arg(bytes);
}

QString notInTimeMessage()
{
    return QStringLiteral("The update server did not answer in time.");
}

QString tooLargeMessage(const QString &what, qint64 limitBytes)
{
    return QStringLiteral("Download error: the %1 is larger than its limit of %2; update not installed.")
            .arg(what, sizeLimitText(limitBytes));
}

// The length the server states, or -1.
qint64 statedLength(const QNetworkReply *reply)
{
    // A missing or unreadable header leaves this false. The -1 that follows is never above a cap,
    // so callers limit such replies by the bytes that arrive.
    bool known = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    return known && length >= 0 ? length : -1;
}

// Tries the Content-Disposition header, then the URL the reply ended at after redirects, then the
// URL asked for, then a fixed name. downloadFinished() uses nothing but the suffix of the result.
QString suggestedFileName(const QNetworkReply *reply, const QUrl &requested)
{
    static const QRegularExpression kFileName(QStringLiteral(R"re(filename\s*=\s*"?([^";]+)"?)re"),
                                              QRegularExpression::CaseInsensitiveOption);
    const QString disposition = QString::fromLatin1(reply->rawHeader("Content-Disposition"));
    const QRegularExpressionMatch match = kFileName.match(disposition);
    // Only the last component: a server never picks where the file goes.
    if (match.hasMatch()) {
        // "../../tmp/new.zip" is cut down to "new.zip"; a value ending in "/" leaves no name and
        // falls through to the URLs.
        const QString name = QFileInfo(match.captured(1).trimmed()).fileName();
        if (!name.isEmpty())
            return name;
    }
    for (const QUrl &url : {reply->url(), requested}) {
        const QString name = url.fileName();
        if (!name.isEmpty())
            return name;
    }
    return QStringLiteral("update.zip");
}

} // namespace

// The memory of one check, shared by the callbacks of its successive requests. "reached" without a
// result means a page was read and offered nothing newer; without "reached", lastError tells why.
struct UpdateManager::CheckRun {
    bool isManual = false;
    QElapsedTimer started;
    bool reached = false;
    std::optional<UpdateInfo> result;
    QString lastError;
};

// The first call reads the application's folder and process id through defaultEnvironment(), so
// the QCoreApplication must exist by then.
UpdateManager &UpdateManager::shared()
{
    // Lives for the whole run, like the application.
    static UpdateManager *instance = new UpdateManager(defaultEnvironment());
    return *instance;
}

UpdateManager::Environment UpdateManager::defaultEnvironment()
{
    Environment environment;
    const QUrl primary = UpdateChecker::primarySiteURL();
    const QUrl mirror(QStringLiteral(QUOREL_MIRROR_SITE_URL));
    const QUrl readme(QStringLiteral("downloads/README.md"));
    const QUrl index(QStringLiteral("downloads/"));
    // Both README pages come before both folder indexes, and the primary site before the mirror
    // within each pair; the first readable page ends the search.
    environment.candidateURLs = {primary.resolved(readme), mirror.resolved(readme), primary.resolved(index),
                                 mirror.resolved(index)};
    environment.publicKey = QByteArrayLiteral(QUOREL_UPDATE_PUBLIC_KEY);
    environment.targetPath = UpdateInstaller::defaultTargetPath(QCoreApplication::applicationDirPath());
    environment.tempFolder = QDir::tempPath();
    environment.processId = QCoreApplication::applicationPid();
    environment.quit = [] {
        // Queued, so the code that asked to quit returns to the event loop before the application
        // starts to end.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };
    environment.openURL = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    return environment;
}

UpdateManager::UpdateManager(Environment environment, QObject *parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_network(this)
{
    // Nothing of a check or a download is kept: no cache, no cookies.
    m_network.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

// abort() emits finished at once; without the disconnect, downloadFinished() would run on a
// half-destroyed manager.
UpdateManager::~UpdateManager()
{
    if (m_downloadReply) {
        m_downloadReply->disconnect(this);
        m_downloadReply->abort();
    }
    discardPartialDownload();
}

// The state is stored before the signals go out, so a slot that reads state() sees the new one.
void UpdateManager::setState(const UpdateState &state)
{
    m_state = state;
    Q_EMIT stateChanged();
    Q_EMIT changed();
}

QString UpdateManager::currentVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral("1.1.5") : version;
}

QString UpdateManager::userAgent()
{
    return QStringLiteral("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) QuorelResizer/")
           + currentVersion();
}

// Keeps about three significant digits: 1234567 is divided to 1234.567, then to 1.234567 with unit
// MB, and prints "1.23 MB". Zero and negative counts give "0 B".
QString UpdateManager::formatBytes(qint64 bytes)
{
    if (bytes < 1)
        return QStringLiteral("0 B");
    if (bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" B");
    static const char *const kUnits[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes) / 1000.0;
    int unit = 0;
    // TB is the last unit, so larger values just grow: 10^15 bytes print as "1000 TB".
    while (value >= 1000.0 && unit < 3) {
        value /= 1000.0;
        ++unit;
    }
    const char *format = value >= 100.0 ? "%.0f %s" : value >= 10.0 ? "%.1f %s" : "%.2f %s";
    return QString::asprintf(format, value, kUnits[unit]);
}

QNetworkRequest UpdateManager::pageRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // An https request may not be redirected to plain http, so the scheme test callers make on the
    // first URL covers the redirects too.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // This timeout limits silence and starts again whenever data moves. A server that trickles
    // bytes is stopped by the separate page timer.
    request.setTransferTimeout(m_environment.requestTimeoutMs);
    return request;
}

// A call while a check is running does nothing, manual or not. publishCheck() clears the flag
// before any of its returns, so each check that gets there allows the next.
void UpdateManager::checkForUpdates(bool isManual)
{
    if (m_isChecking)
        return;
    m_isChecking = true;
    if (isManual) {
        setState(UpdateState::checking());
        Q_EMIT showWindowRequested();
    }
    auto run = std::make_shared<CheckRun>();
    run->isManual = isManual;
    // Started before the first request, so time spent on the network counts towards the minimum
    // the checking card stays.
    run->started.start();
    fetchCandidate(run, 0);
}

// Tries one candidate and calls itself with the next index when that fails. A readable page
// settles the check even if it lists no newer release; running out of candidates, or having none,
// ends it unreached.
void UpdateManager::fetchCandidate(const std::shared_ptr<CheckRun> &run, qsizetype index)
{
    if (index >= m_environment.candidateURLs.size()) {
        finishCheck(run);
        return;
    }
    const QUrl url = m_environment.candidateURLs.at(index);
    // A candidate without https is never requested; it only leaves its message for the case that
    // the others fail too.
    if (!isHttps(url)) {
        run->lastError = QStringLiteral("The update server must be reached over HTTPS.");
        fetchCandidate(run, index + 1);
        return;
    }
    QNetworkReply *reply = m_network.get(pageRequest(url));
    // The whole page within its time, and no more of it than a page should hold: the reply holds
    // at most one byte past the cap, and is stopped as soon as it does, or as soon as its server
    // states more. (Its progress signal is rate-limited: a server that stalls after passing the
    // cap would never be noticed there.)
    const qint64 cap = m_environment.maxPageBytes;
    reply->setReadBufferSize(cap + 1);
    const auto stoppedBecause = std::make_shared<QString>();
    // The reason must be stored before abort(), which emits finished at once, and the handler
    // below reads it there. The first reason stays; later calls do nothing.
    const auto stop = [reply, stoppedBecause](const QString &why) {
        if (!stoppedBecause->isEmpty())
            return;
        *stoppedBecause = why;
        reply->abort();
    };
    // The reply is the timer's context, so a reply deleted earlier takes the pending call with it.
    QTimer::singleShot(m_environment.pageTimeoutMs, reply, [stop] { stop(notInTimeMessage()); });
    // With a cap of 4194304 a page of exactly that size passes; the one extra byte the buffer may
    // hold is what shows that a page is longer.
    const auto refuseOversized = [reply, cap, stop] {
        if (statedLength(reply) > cap || reply->bytesAvailable() > cap)
            stop(QStringLiteral("The update page is larger than its limit of %1.").arg(sizeLimitText(cap)));
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, refuseOversized);
    connect(reply, &QNetworkReply::readyRead, reply, refuseOversized);
    connect(reply, &QNetworkReply::finished, this, [this, run, reply, url, index, stoppedBecause] {
        reply->deleteLater();
        const QNetworkReply::NetworkError error = reply->error();
        // Tested before the error code: the abort in stop() also reports OperationCanceledError,
        // and an oversized page would then be told as a timeout.
        if (!stoppedBecause->isEmpty()) {
            run->lastError = *stoppedBecause;
            fetchCandidate(run, index + 1);
            return;
        }
        // An HTTP status such as 404 leaves lastError as it was. If every candidate answers that
        // way, the user gets the general text from publishCheck().
        if (error != QNetworkReply::NoError) {
            if (error == QNetworkReply::OperationCanceledError) // the transfer's own timeout
                run->lastError = notInTimeMessage();
            else if (!isHttpStatusError(error))
                run->lastError = reply->errorString();
            fetchCandidate(run, index + 1);
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const std::optional<QString> text = decodedPage(reply->readAll());
        if (status < 200 || status > 299 || !text) {
            fetchCandidate(run, index + 1);
            return;
        }
        // Relative links resolve against the folder of the URL asked for, not of one reached by
        // redirect.
        run->result = UpdateChecker::extractNewerVersion(*text, currentVersion(), pageFolder(url));
        run->reached = true;
        finishCheck(run);
    });
}

// Holds back a manual result so the checking card does not just flash: after 120 ms of a 500 ms
// minimum it waits another 380 ms. An automatic check showed no card and publishes at once.
void UpdateManager::finishCheck(const std::shared_ptr<CheckRun> &run)
{
    const qint64 remaining = m_environment.minimumCheckingMs - run->started.elapsed();
    if (run->isManual && remaining > 0) {
        QTimer::singleShot(int(remaining), this, [this, run] { publishCheck(run); });
        return;
    }
    publishCheck(run);
}

// An automatic check speaks up only for a new release the user has not skipped; a manual one
// reports every outcome, a skipped version included.
void UpdateManager::publishCheck(const std::shared_ptr<CheckRun> &run)
{
    // Cleared before the state goes out, so a slot reacting to the result can already start
    // another check.
    m_isChecking = false;
    if (run->result) {
        const QString skipped = QSettings().value(ignoredVersionKey).toString();
        if (!run->isManual && skipped == run->result->version)
            return;
        setState(UpdateState::available(*run->result));
        Q_EMIT showWindowRequested();
        return;
    }
    if (!run->isManual)
        return;
    if (run->reached)
        setState(UpdateState::upToDate());
    else
        setState(UpdateState::failed(run->lastError.isEmpty() ? QStringLiteral("Could not connect to update server.")
                                                              : run->lastError));
    Q_EMIT showWindowRequested();
}

void UpdateManager::closeWindow()
{
    setState(UpdateState::idle());
    Q_EMIT closeWindowRequested();
}

// Starts the transfer and returns; the handlers connected below do the rest. An earlier transfer
// is stopped first, as there is room for one reply and one part file.
void UpdateManager::startAutoUpdate(const UpdateInfo &update)
{
    cancelDownload();
    setState(UpdateState::downloading(0, QStringLiteral("..."), QStringLiteral("0 B")));
    const QUrl url = update.downloadURL;
    if (!isHttps(url)) {
        setState(UpdateState::failed(QStringLiteral("Download error: the package must be downloaded over HTTPS.")));
        return;
    }
    // The download goes to a private part file; it gets its real name only once complete.
    m_partialFile = std::make_unique<QFile>(
            QDir(m_environment.tempFolder)
                    .filePath(QStringLiteral("quorelresizer_download_") + upperUuid() + QStringLiteral(".part")));
    // NewOnly fails when the name already exists, so the download never writes into a file someone
    // else put there.
    if (!m_partialFile->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        const QString error = m_partialFile->errorString();
        m_partialFile.reset();
        setState(UpdateState::failed(QStringLiteral("Download error: ") + error));
        return;
    }
    m_partialFile->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QNetworkRequest request = pageRequest(url);
    // Replaces the page timeout set by pageRequest(). No timer limits the whole transfer, so a
    // large package on a slow line may take as long as it needs while data keeps coming.
    request.setTransferTimeout(m_environment.downloadTimeoutMs);
    // The length the server announces is then the length of the file.
    request.setRawHeader("Accept-Encoding", "identity");
    m_receivedBytes = 0;
    QNetworkReply *reply = m_network.get(request);
    m_downloadReply = reply;
    // The package may be no larger than its server states, and never larger than the ceiling:
    // the transfer stops as soon as either is passed, before the disk fills.
    const qint64 ceiling = m_environment.limits.maxPackageBytes;
    // Refuses on the headers alone, before a byte is written, when the stated length is already
    // over the ceiling.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, ceiling] {
        if (reply == m_downloadReply && statedLength(reply) > ceiling)
            failDownload(tooLargeMessage(QStringLiteral("package"), ceiling));
    });
    // Progress is counted here, on every piece written: the reply's own progress signal is
    // rate-limited and may say nothing while a slow server sends its first piece.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, ceiling] {
        if (reply != m_downloadReply || !m_partialFile)
            return;
        const qint64 stated = statedLength(reply);
        const qint64 cap = stated >= 0 ? std::min(stated, ceiling) : ceiling;
        // Bytes still waiting are counted before they are written: with 1000 stated, 800 received
        // and 300 waiting, 1100 passes the cap and the transfer stops. The first test is needed
        // because a small first piece would fit under the ceiling even when the stated length does
        // not.
        if (stated > ceiling || m_receivedBytes + reply->bytesAvailable() > cap) {
            failDownload(tooLargeMessage(QStringLiteral("package"), cap));
            return;
        }
        const QByteArray piece = reply->readAll();
        if (m_partialFile->write(piece) != piece.size()) {
            reply->abort();
            return;
        }
        m_receivedBytes += piece.size();
        // A stated length of 0 counts as unknown, which also keeps it out of the division;
        // progress then stays at 0 and the total shows as "...".
        const bool sized = stated > 0;
        const double progress = sized ? std::min(1.0, double(m_receivedBytes) / double(stated)) : 0.0;
        setState(UpdateState::downloading(progress, sized ? formatBytes(stated) : QStringLiteral("..."),
                                          formatBytes(m_receivedBytes)));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, url] { downloadFinished(reply, url); });
}

void UpdateManager::failDownload(const QString &message)
{
    abortDownload();
    setState(UpdateState::failed(message));
}

// Turns the finished part file into a package under its final name and passes it on. A reply that
// was replaced or cancelled is only deleted, and by deleteLater(), since its own signal is still
// running.
void UpdateManager::downloadFinished(QNetworkReply *reply, const QUrl &packageURL)
{
    reply->deleteLater();
    if (reply != m_downloadReply)
        return;
    m_downloadReply = nullptr;
    if (reply->error() == QNetworkReply::OperationCanceledError && !m_partialFile)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        // A cancel disconnects the reply first: one that ends cancelled here met its timeout.
        const QString error = reply->error() == QNetworkReply::OperationCanceledError
                                      ? QStringLiteral("the update server did not answer in time.")
                                      : reply->errorString();
        discardPartialDownload();
        setState(UpdateState::failed(QStringLiteral("Download error: ") + error));
        return;
    }
    if (!m_partialFile) {
        setState(UpdateState::failed(QStringLiteral("Downloaded update package was not found.")));
        return;
    }
    // Takes what arrived after the last readyRead, so the tail of the package is not lost.
    const QByteArray rest = reply->readAll();
    const bool flushed = m_partialFile->write(rest) == rest.size() && m_partialFile->flush();
    m_partialFile->close();

    const QString name = suggestedFileName(reply, packageURL);
    // Only "dmg", in any letter case, is kept; every other suffix, or none, becomes "zip". The
    // server's name goes no further than this choice.
    const QString kind =
            QFileInfo(name).suffix().toLower() == QLatin1String("dmg") ? QStringLiteral("dmg") : QStringLiteral("zip");
    const QString destination = QDir(m_environment.tempFolder)
                                        .filePath(QStringLiteral("quorelresizer_update_") + upperUuid() + u'.' + kind);
    // QFile::rename() does not overwrite, so an existing file of that name would make it fail.
    QFile::remove(destination);
    if (!flushed || !m_partialFile->rename(destination)) {
        const QString error = m_partialFile->errorString();
        discardPartialDownload();
        setState(UpdateState::failed(QStringLiteral("Download error: ") + error));
        return;
    }
    // The renamed QFile now carries the package's name. Dropping the object leaves that file on
    // disk, while discardPartialDownload() would delete it.
    m_partialFile.reset();
    setState(UpdateState::installing());
    if (kind == QLatin1String("zip"))
        fetchSignature(packageURL, destination);
    else
        install(destination);
}

void UpdateManager::fetchSignature(const QUrl &packageURL, const QString &packagePath)
{
    // The detached signature sits beside the package; without it the installer refuses.
    QUrl url = packageURL;
    // Only the path is extended, so a query stays behind it: "/a.zip?x=1" becomes
    // "/a.zip.minisig?x=1".
    url.setPath(url.path() + QStringLiteral(".minisig"));
    QNetworkReply *reply = m_network.get(pageRequest(url));
    QTimer::singleShot(m_environment.pageTimeoutMs, reply, [reply] { reply->abort(); });
    // A signature is a few hundred bytes: anything past the cap stops the transfer at once.
    constexpr qint64 cap = PackageSignature::kMaxSignatureBytes;
    reply->setReadBufferSize(cap + 1);
    auto refuseOversized = [this, reply, packagePath] {
        if (statedLength(reply) <= cap && reply->bytesAvailable() <= cap)
            return;
        // Disconnected before the abort, or the finished handler would go on to install a package
        // that is being removed here.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        QFile::remove(packagePath);
        setState(UpdateState::failed(tooLargeMessage(QStringLiteral("signature"), cap)));
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, refuseOversized);
    connect(reply, &QNetworkReply::readyRead, this, refuseOversized);
    // A failed fetch is not reported here: the package goes on without its signature file, and the
    // user sees the installer's refusal as the failure text.
    connect(reply, &QNetworkReply::finished, this, [this, reply, packagePath] {
        reply->deleteLater();
        const QByteArray body = reply->read(cap + 1);
        if (reply->error() == QNetworkReply::NoError && body.size() <= cap) {
            QFile signature(packagePath + QStringLiteral(".minisig"));
            if (signature.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                signature.write(body);
        }
        install(packagePath);
    });
}

// Runs the blocking installer on a pool thread. The request is a copy, so the worker reads none of
// the manager's members.
void UpdateManager::install(const QString &packagePath)
{
    const UpdateInstaller::Request request{packagePath,
                                           m_environment.targetPath,
                                           m_environment.processId,
                                           m_environment.publicKey,
                                           m_environment.tempFolder,
                                           m_environment.limits,
                                           currentVersion()};
    QPointer<UpdateManager> self(this);
    QThreadPool::globalInstance()->start([request, self] {
        const UpdateInstaller::Outcome outcome = UpdateInstaller::installAndRelaunch(request);
        // The result returns to the GUI thread by way of the application object, because the
        // manager may be gone by then; self is looked at only there, where the manager lives.
        QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, outcome, request] {
                    if (!self)
                        return;
                    // The package stays on disk here: the script now running takes its path as an
                    // argument and waits for this process to end.
                    if (outcome.handedOff) {
                        if (self->m_environment.quit)
                            self->m_environment.quit();
                        return;
                    }
                    // A refused package is of no further use.
                    QFile::remove(request.packagePath);
                    QFile::remove(request.packagePath + QStringLiteral(".minisig"));
                    self->setState(UpdateState::failed(outcome.failure));
                },
                Qt::QueuedConnection);
    });
}

void UpdateManager::discardPartialDownload()
{
    if (!m_partialFile)
        return;
    m_partialFile->close();
    m_partialFile->remove();
    m_partialFile.reset();
}

// Leaves the state alone: failDownload() sets the failed state afterwards, and cancelDownload()
// decides whether the window closes.
void UpdateManager::abortDownload()
{
    if (m_downloadReply) {
        QNetworkReply *reply = m_downloadReply;
        // Cleared before the abort, so a handler that still runs no longer takes this reply for
        // the current one.
        m_downloadReply = nullptr;
        // Disconnected first: the abort's own completion changes nothing.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    discardPartialDownload();
}

// Closes the window only out of the downloading state, so startAutoUpdate() can call this from an
// offered release without the window going away.
void UpdateManager::cancelDownload()
{
    abortDownload();
    if (m_state.kind == UpdateState::Kind::downloading)
        closeWindow();
}

void UpdateManager::openDownload(const UpdateInfo &update)
{
    if (m_environment.openURL)
        m_environment.openURL(update.downloadURL);
    cancelDownload();
    // Needed besides cancelDownload(), which leaves the window open when no download was showing.
    closeWindow();
}

void UpdateManager::dismiss()
{
    cancelDownload();
    closeWindow();
}

// Remembers one version, and a later skip replaces it. publishCheck() compares the exact text, so
// skipping "1.3.0" still lets "1.3.1" be offered.
void UpdateManager::skipVersion(const QString &version)
{
    QSettings().setValue(ignoredVersionKey, version);
    cancelDownload();
    closeWindow();
}

} // namespace quorel
