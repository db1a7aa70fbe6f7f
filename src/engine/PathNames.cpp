/*
 * Opens, inspects and removes files by name, in one of two modes chosen by a process-wide pointer.
 * While it is null, names are turned into bytes and given to the system calls; once confineTo()
 * sets a table, the same functions look the name up there and work on the descriptor or mapping
 * they find. ConfinedFiles owns those descriptors and mappings, while the devices, views and
 * entries handed out merely borrow them. A table therefore has to stay in place, and its entries
 * unremoved, for as long as something obtained through it is in use.
 */
#include "engine/PathNames.h"

#include <QBuffer>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace quorel {

namespace PathNames {

namespace {
// Not owned: the table must outlive its use here, so confineTo(nullptr) or another table has to
// come before its destruction.
std::atomic<const ConfinedFiles *> confinement{nullptr};

std::optional<ConfinedFiles::Entry> confinedEntry(const QString &path)
{
    // The pointer is not tested, so callers check confined() first.
    return confinement.load()->find(path);
}

qsizetype extensionDot(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // In "x.tar.gz" the last dot is at 5 of 8 characters and counts; in "name." it is at 4, the
    // last index, and gives -1.
    return dot > 0 && dot < fileName.size() - 1 ? dot : -1;
}
} // namespace

QString pathExtension(const QString &fileName)
{
    const qsizetype dot = extensionDot(fileName);
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}

QString deletingPathExtension(const QString &fileName)
{
    const qsizetype dot = extensionDot(fileName);
    return dot < 0 ? fileName : fileName.left(dot);
}

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

bool isEscapedByte(char16_t unit)
{
    return unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF;
}

// Length of the valid UTF-8 sequence starting at `at`; 0 when the byte there starts none.
qsizetype validUtf8Length(const QByteArray &bytes, qsizetype at)
{
    const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes.at(i)); };
    const unsigned char lead = byte(at);
    qsizetype length = 0;
    char32_t codePoint = 0;
    // The smallest code point that needs this many bytes; a lower result means an overlong form.
    char32_t minimum = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    else if ((lead & 0xF0) == 0xE0)
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    else if ((lead & 0xF8) == 0xF0)
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    else
        return 0;
    if (at + length > bytes.size())
        return 0;
    for (qsizetype i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, and is refused. ED A0 80 decodes to
    // 0xD800, a surrogate, and is refused as well, so its bytes are kept one by one by
    // pathFromNative().
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QByteArray nativePath(const QString &path)
{
    bool escaped = false;
    for (const QChar c : path)
        escaped = escaped || isEscapedByte(c.unicode());
    if (!escaped)
        return path.toUtf8();
    QByteArray bytes;
    // One UTF-16 unit takes at most three bytes in UTF-8, so the buffer does not have to grow.
    bytes.reserve(path.size() * 3);
    qsizetype runStart = 0;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !isEscapedByte(path.at(i).unicode()))
            continue;
        bytes += QStringView(path).mid(runStart, i - runStart).toUtf8();
        if (i < path.size())
            bytes += char(path.at(i).unicode() - kEscapeBase);
        runStart = i + 1;
    }
    return bytes;
}

QString pathFromNative(const QByteArray &bytes)
{
    QString path;
    path.reserve(bytes.size());
    qsizetype runStart = 0;
    // The pass at i == size has length 0 and flushes the last run. For the bytes 61 FF 62, FF
    // starts no sequence: "a" is appended, then U+DCFF, and the run restarts at 2, leaving "b" for
    // that final pass. A bad byte advances by one, so what follows it is examined afresh.
    for (qsizetype i = 0; i <= bytes.size();) {
        const qsizetype length = i < bytes.size() ? validUtf8Length(bytes, i) : 0;
        if (length > 0) {
            i += length;
            continue;
        }
        path += QString::fromUtf8(bytes.constData() + runStart, i - runStart);
        if (i < bytes.size())
            path += QChar(char16_t(kEscapeBase + static_cast<unsigned char>(bytes.at(i))));
        runStart = ++i;
    }
    return path;
}

bool openForReading(QFile &file, const QString &path)
{
    if (confined())
        return false; // no second descriptor exists to give it
    // Without blocking, and regular files only: a FIFO would hold its reader until written to.
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    // The type is checked on the open descriptor, so it is that of the very file that will be
    // read. O_NONBLOCK was needed just for the open and is cleared before QFile takes over. Until
    // file.open() succeeds the descriptor is still ours to close.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
        || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

std::unique_ptr<QIODevice> openForReading(const QString &path)
{
    if (confined()) {
        const std::optional<ConfinedFiles::Entry> entry = confinedEntry(path);
        if (!entry || entry->output)
            return nullptr;
        auto buffer = std::make_unique<QBuffer>();
        // fromRawData() copies nothing: the device reads straight from the mapping and must be
        // gone before the entry is cleared or removed.
        buffer->setData(QByteArray::fromRawData(entry->bytes, qsizetype(entry->size)));
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }
    auto file = std::make_unique<QFile>();
    if (!openForReading(*file, path))
        return nullptr;
    return file;
}

std::optional<QByteArrayView> confinedBytes(const QString &path)
{
    if (!confined())
        return std::nullopt;
    const std::optional<ConfinedFiles::Entry> entry = confinedEntry(path);
    if (!entry || entry->output)
        return std::nullopt;
    // An empty source gives a view of size 0, which differs from no value. The view borrows the
    // mapping.
    return QByteArrayView(entry->bytes, qsizetype(entry->size));
}

std::optional<int> confinedOutputDescriptor(const QString &path)
{
    if (!confined())
        return std::nullopt;
    const std::optional<ConfinedFiles::Entry> entry = confinedEntry(path);
    // Asking for the descriptor empties the file, so it must not be asked for again once there is
    // content to keep. ftruncate() leaves the offset where it was; without the seek, a write after
    // an earlier one would start past the end and leave a gap of zero bytes.
    if (!entry || !entry->output || ::ftruncate(entry->descriptor, 0) != 0
        || ::lseek(entry->descriptor, 0, SEEK_SET) != 0)
        return std::nullopt;
    return entry->descriptor;
}

bool openForWriting(QFile &file, const QString &path)
{
    if (confined()) {
        const std::optional<int> descriptor = confinedOutputDescriptor(path);
        // The table keeps ownership and closes the descriptor itself, so closing the QFile leaves
        // it usable for a later openForEditing().
        return descriptor && file.open(*descriptor, QIODevice::WriteOnly, QFileDevice::DontCloseHandle);
    }
    const int fd = ::open(nativePath(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool openForEditing(QFile &file, const QString &path)
{
    if (confined()) {
        const std::optional<ConfinedFiles::Entry> entry = confinedEntry(path);
        // The offset belongs to the descriptor and stays where the last user left it, hence the
        // rewind. There is no truncation here, unlike in confinedOutputDescriptor().
        return entry && entry->output && ::lseek(entry->descriptor, 0, SEEK_SET) == 0
               && file.open(entry->descriptor, QIODevice::ReadWrite, QFileDevice::DontCloseHandle);
    }
    // Without O_CREAT a missing file is a failure, not a new empty file.
    const int fd = ::open(nativePath(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!file.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

void removeFile(const QString &path)
{
    if (confined()) {
        (void)confinedOutputDescriptor(path);
        return;
    }
    ::unlink(nativePath(path).constData());
}

namespace {
qint64 modifiedNs(const struct stat &info)
{
    return qint64(info.st_mtim.tv_sec) * 1'000'000'000 + qint64(info.st_mtim.tv_nsec);
}
} // namespace

std::optional<FileStatus> fileStatus(const QString &path)
{
    if (confined()) {
        const std::optional<ConfinedFiles::Entry> entry = confinedEntry(path);
        if (!entry)
            return std::nullopt;
        struct stat info {};
        // Asking the descriptor works for sources and outputs alike, and an output's size is its
        // present one, not the 0 stored in its entry.
        if (::fstat(entry->descriptor, &info) != 0)
            return std::nullopt;
        return FileStatus{S_ISREG(info.st_mode), false, qint64(info.st_size), modifiedNs(info)};
    }
    struct stat info {};
    if (::stat(nativePath(path).constData(), &info) != 0)
        return std::nullopt;
    return FileStatus{S_ISREG(info.st_mode), S_ISDIR(info.st_mode), qint64(info.st_size), modifiedNs(info)};
}

ConfinedFiles::~ConfinedFiles()
{
    {
        // clear() passes over kept entries, so the flags are dropped first. The inner scope ends
        // the lock because clear() takes the same non-recursive mutex.
        std::lock_guard guard(m_lock);
        for (Entry &entry : m_entries)
            entry.kept = false;
    }
    clear();
}

bool ConfinedFiles::addSource(const QString &path, int descriptor, bool kept)
{
    struct stat info {};
    // The descriptor is closed on failure too, so the caller must not close it whatever the
    // result.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        return false;
    }
    Entry entry{path, descriptor, false, nullptr, qint64(info.st_size), kept};
    // mmap() refuses a length of 0, so an empty file is accepted with bytes left null.
    if (entry.size > 0) {
        void *mapped = ::mmap(nullptr, std::size_t(entry.size), PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapped == MAP_FAILED) {
            ::close(descriptor);
            return false;
        }
        entry.bytes = static_cast<const char *>(mapped);
    }
    std::lock_guard guard(m_lock);
    m_entries.push_back(entry);
    return true;
}

void ConfinedFiles::addOutput(const QString &path, int descriptor)
{
    std::lock_guard guard(m_lock);
    // Paths are not checked for duplicates: find() returns the entry added first, while remove()
    // drops every entry of that path.
    m_entries.push_back(Entry{path, descriptor, true, nullptr, 0});
}

namespace {
void unmapAndClose(const ConfinedFiles::Entry &entry)
{
    // Null for outputs and empty sources, which have no mapping to undo.
    if (entry.bytes)
        ::munmap(const_cast<char *>(entry.bytes), std::size_t(entry.size));
    ::close(entry.descriptor);
}
} // namespace

void ConfinedFiles::clear()
{
    std::lock_guard guard(m_lock);
    std::erase_if(m_entries, [](const Entry &entry) {
        if (entry.kept)
            return false;
        unmapAndClose(entry);
        return true;
    });
}

void ConfinedFiles::remove(const QString &path)
{
    std::lock_guard guard(m_lock);
    // Unlike clear(), this ignores the kept flag.
    std::erase_if(m_entries, [&path](const Entry &entry) {
        if (entry.path != path)
            return false;
        unmapAndClose(entry);
        return true;
    });
}

void ConfinedFiles::release(const QString &path)
{
    std::lock_guard guard(m_lock);
    for (Entry &entry : m_entries) {
        if (entry.path == path)
            entry.kept = false;
    }
}

std::optional<ConfinedFiles::Entry> ConfinedFiles::find(const QString &path) const
{
    std::lock_guard guard(m_lock);
    for (const Entry &entry : m_entries) {
        // The entry is returned by value, but its pointer and descriptor are still the table's and
        // die with the original. The lock covers the lookup, not the use made of the copy.
        if (entry.path == path)
            return entry;
    }
    return std::nullopt;
}

void confineTo(const ConfinedFiles *table)
{
    confinement = table;
}

bool confined()
{
    return confinement.load() != nullptr;
}

} // namespace PathNames

} // namespace quorel
