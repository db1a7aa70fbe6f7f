#pragma once

#include <QString>

namespace quorel {

// A job's private folder under the system's temporary folder: created by this process alone
// (mode 0700, never an existing entry), removed with everything in it when the object goes.
class WorkFolder {
public:
    // "<temp>/quorel_work_<UUID>" for a fresh upper-case UUID; nothing is created yet.
    static QString newPath();

    // Creates `path`; throws JobError::processFailed with the system's description.
    explicit WorkFolder(const QString &path);
    ~WorkFolder();
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;

    const QString &path() const { return m_path; }
    // Removes the folder now; later calls do nothing.
    void remove();

private:
    QString m_path;
    bool m_created = false;
};

} // namespace quorel
