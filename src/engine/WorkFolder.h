#pragma once

#include <QString>

namespace quorel {

// A job's private folder under the system's temporary folder: created by this process alone
// (mode 0700, never an existing entry), removed with everything in it when the object goes. Its
// name records the process that owns it, so one left by a process that was killed is removed by
// the next that makes a work folder.
class WorkFolder {
public:
    // "<temp>/quorel_work_<owner>_<UUID>" for this process and a fresh upper-case UUID (without
    // /proc, which tells the owner, "<temp>/quorel_work_<UUID>"); nothing is created yet. The
    // first call in a process removes the stale work folders of the system's temporary folder.
    static QString newPath();
    // The same name for another process, as long as it runs; empty once it has ended.
    static QString newPath(qint64 ownerPid);

    // Creates `path`; throws JobError::processFailed with the system's description.
    explicit WorkFolder(const QString &path);
    ~WorkFolder();
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;

    const QString &path() const { return m_path; }
    // Removes the folder now; later calls do nothing.
    void remove();

    // Removes, from `folder`, the work folders this user's processes left when they ended without
    // removing them: only real folders of the names newPath() gives, owned by this user, whose
    // owner has ended. Links are never followed. Returns how many were removed.
    static int removeStale(const QString &folder);

private:
    QString m_path;
    bool m_created = false;
};

} // namespace quorel
