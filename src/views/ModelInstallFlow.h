#pragma once

#include "models/ModelLibrary.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

class QWidget;

namespace quorel {

class ResizerOptions;

// "Install Model…" from the model picker: the user chooses a model's .param and .bin files (or a
// folder holding them), says which catalog entry they are when their name does not, confirms
// before installed files are replaced; the library checks and copies them off the GUI thread, and
// the installed model becomes the chosen one. Problems are shown as a warning naming the file.
class ModelInstallFlow : public QObject
{
    Q_OBJECT

public:
    ModelInstallFlow(ModelLibrary &library, ResizerOptions &options, QWidget *window);

    // Asks the user for the files (or the folder); empty when cancelled. File dialogs unless
    // replaced (tests choose without one).
    using Chooser = std::function<QStringList(bool fromFolder)>;
    void setChooser(Chooser chooser) { m_choose = std::move(chooser); }

    void start(bool fromFolder);
    bool isBusy() const { return m_busy; }

    static QString warningTitle();

private:
    void finished(const ModelLibrary::InstallOutcome &outcome);
    void warn(const QString &text);

    ModelLibrary &m_library;
    ResizerOptions &m_options;
    QPointer<QWidget> m_window;
    Chooser m_choose;
    ModelFiles::ModelPair m_pair;
    bool m_busy = false;
};

} // namespace quorel
