#pragma once

#include <QString>

namespace quorel::platform {

// Fire-and-forget requests to the Linux desktop, made from the GUI thread.
class DesktopServices
{
public:
    // Shows the file selected in the file manager, or opens its folder when that is unavailable.
    static void revealInFileManager(const QString &filePath);

    // Opens the file with the desktop's default application for its type.
    static void openWithDefaultApplication(const QString &filePath);
};

} // namespace quorel::platform
