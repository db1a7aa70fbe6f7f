/*
 * Checks a detached minisign signature over a package and reads the version it vouches for.
 * verifyFile opens the files by path and passes a descriptor and the signature text to verify.
 * That parses the key and the signature, compares their key numbers, checks the content in the
 * prehashed or legacy form, and last checks the global signature over the trusted comment. The
 * first step to fail picks the Result, which describe turns into user text. signedVersion takes
 * the comment that verify hands out on success, so it belongs after verify.
 */
#include "update/PackageSignature.h"

#include <QFile>
#include <QList>
#include <QRegularExpression>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorel {

namespace PackageSignature {

namespace {

// A blob is two algorithm letters, the key number and the payload: 2 + 8 + 32 = 42 bytes for a
// public key, 2 + 8 + 64 = 74 for a signature.
constexpr qsizetype kKeyNumberBytes = 8;
constexpr qsizetype kPublicKeyBlobBytes = 2 + kKeyNumberBytes + crypto_sign_PUBLICKEYBYTES;
constexpr qsizetype kSignatureBlobBytes = 2 + kKeyNumberBytes + crypto_sign_BYTES;

// Raw decoded bytes. parsePublicKey checks the blob size first, so `key` has the 32 bytes
// libsodium reads through a bare pointer.
struct PublicKey {
    QByteArray keyNumber;
    QByteArray key;
};

struct Signature {
    // True for "ED", where the signed message is the file's BLAKE2b-512 hash; false for "Ed",
    // where it is the file itself.
    bool prehashed = false;
    QByteArray keyNumber;
    QByteArray signature;
    // Without its "trusted comment: " prefix, which the global signature does not cover.
    QByteArray trustedComment;
    QByteArray globalSignature;
};

// A character outside the alphabet fails the decoding instead of being skipped. Empty text decodes
// to an empty array, so callers must check the size.
std::optional<QByteArray> strictBase64(const QByteArray &text)
{
    auto decoded = QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

std::optional<PublicKey> parsePublicKey(const QByteArray &text)
{
    // The key line is the one line that is not the untrusted comment.
    QByteArray keyLine;
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith("untrusted comment:"))
            continue;
        // Two candidate lines leave it unclear which key is meant, so the text is refused rather
        // than the first one taken.
        if (!keyLine.isEmpty())
            return std::nullopt;
        keyLine = trimmed;
    }
    const auto blob = strictBase64(keyLine);
    // The exact size is settled before the blob is cut up, so the pieces below cannot come out
    // short. Text with no key line ends here too, as an empty blob.
    if (!blob || blob->size() != kPublicKeyBlobBytes || !blob->startsWith("Ed"))
        return std::nullopt;
    return PublicKey{blob->mid(2, kKeyNumberBytes), blob->mid(2 + kKeyNumberBytes)};
}

std::optional<Signature> parseSignature(const QByteArray &text)
{
    // untrusted comment, signature, trusted comment, global signature; a final line feed is optional.
    QList<QByteArray> lines = text.split('\n');
    // Text ending in a line feed splits into one extra empty piece. Just one is dropped, so a
    // second trailing line feed leaves five lines and is refused.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() != 4)
        return std::nullopt;
    // Cuts one carriage return instead of trimming: the trusted comment is signed byte for byte,
    // so its trailing spaces must survive.
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    if (!lines[0].startsWith("untrusted comment:") || !lines[2].startsWith("trusted comment: "))
        return std::nullopt;
    const auto blob = strictBase64(lines[1]);
    const auto global = strictBase64(lines[3]);
    if (!blob || blob->size() != kSignatureBlobBytes || !global || global->size() != crypto_sign_BYTES)
        return std::nullopt;
    Signature signature;
    // The case of the second letter alone picks the form; other letters are malformed.
    if (blob->startsWith("ED"))
        signature.prehashed = true;
    else if (!blob->startsWith("Ed"))
        return std::nullopt;
    signature.keyNumber = blob->mid(2, kKeyNumberBytes);
    signature.signature = blob->mid(2 + kKeyNumberBytes);
    signature.trustedComment = lines[2].mid(int(std::strlen("trusted comment: ")));
    signature.globalSignature = *global;
    return signature;
}

// The pointer lasts only as long as `data` lives unmodified.
const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// The prehashed form signs BLAKE2b-512 of the file, read in pieces.
std::optional<QByteArray> blake2b512(int fd)
{
    crypto_generichash_state state;
    // No key and the maximum output length, 64 bytes, give plain BLAKE2b-512.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (off_t offset = 0;;) {
        // pread takes its own offset, so the descriptor's position stays put for other readers. A
        // short read is fine, since only `n` bytes are hashed and skipped.
        const ssize_t n = ::pread(fd, chunk.data(), size_t(chunk.size()), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        crypto_generichash_update(&state, bytes(chunk), quint64(n));
        offset += n;
    }
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()));
    return hash;
}

// The legacy form signs the whole file; map it rather than copy it.
std::optional<int> verifyWholeFile(int fd, const Signature &signature, const PublicKey &key)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    // mmap refuses a length of zero, so an empty file is checked as a zero-length message behind a
    // valid pointer.
    static const unsigned char kEmpty = 0;
    if (status.st_size == 0)
        return crypto_sign_verify_detached(bytes(signature.signature), &kEmpty, 0, bytes(key.key));
    // An empty optional means the file could not be read; a nonzero number means it was read and
    // the signature does not fit. verify reports the two differently.
    void *mapped = ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        return std::nullopt;
    const int verified = crypto_sign_verify_detached(bytes(signature.signature), static_cast<unsigned char *>(mapped),
                                                     quint64(status.st_size), bytes(key.key));
    ::munmap(mapped, size_t(status.st_size));
    return verified;
}

} // namespace

QString describe(Result result)
{
    switch (result) {
    case Result::valid:
        return QStringLiteral("the package signature is valid.");
    case Result::missingSignature:
        return QStringLiteral("the package has no signature; update not installed.");
    case Result::malformedSignature:
        return QStringLiteral("the package signature is malformed; update not installed.");
    case Result::malformedKey:
        return QStringLiteral("this copy carries no valid update key; update not installed.");
    case Result::unknownKey:
        return QStringLiteral("the package was signed by an unknown key; update not installed.");
    case Result::contentMismatch:
        return QStringLiteral("signature mismatch, the package was altered; update not installed.");
    case Result::commentMismatch:
        return QStringLiteral("the signature's trusted comment was altered; update not installed.");
    case Result::unreadablePackage:
        return QStringLiteral("the downloaded package cannot be read; update not installed.");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

Result verifyFile(const QString &packagePath, const QString &signaturePath, const QByteArray &publicKeyText)
{
    QFile signatureFile(signaturePath);
    if (!signatureFile.exists())
        return Result::missingSignature;
    if (!signatureFile.open(QIODevice::ReadOnly))
        return Result::malformedSignature;
    // One byte past the limit is enough to expose an oversized file: 65537 bytes read exceed
    // 65536, and verify calls it malformed.
    const QByteArray signatureText = signatureFile.read(kMaxSignatureBytes + 1);
    const int fd = ::open(QFile::encodeName(packagePath).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Result::unreadablePackage;
    const Result result = verify(fd, signatureText, publicKeyText);
    ::close(fd);
    return result;
}

// Security-critical: nothing of a package is trusted before this returns valid.
Result verify(int packageFd, const QByteArray &signatureText, const QByteArray &publicKeyText,
              QByteArray *trustedComment)
{
    // Returns 1 when libsodium was already initialised, so only a negative value is a failure.
    if (sodium_init() < 0)
        return Result::malformedKey;
    const std::optional<PublicKey> key = parsePublicKey(publicKeyText);
    if (!key)
        return Result::malformedKey;

    if (signatureText.size() > kMaxSignatureBytes)
        return Result::malformedSignature;
    const std::optional<Signature> signature = parseSignature(signatureText);
    if (!signature)
        return Result::malformedSignature;
    // The key number just identifies a key and proves nothing; comparing it first gives a clearer
    // message than a content mismatch would.
    if (signature->keyNumber != key->keyNumber)
        return Result::unknownKey;

    int verified = -1;
    if (signature->prehashed) {
        const std::optional<QByteArray> hash = blake2b512(packageFd);
        if (!hash)
            return Result::unreadablePackage;
        verified = crypto_sign_verify_detached(bytes(signature->signature), bytes(*hash), quint64(hash->size()),
                                               bytes(key->key));
    } else {
        const std::optional<int> whole = verifyWholeFile(packageFd, *signature, *key);
        if (!whole)
            return Result::unreadablePackage;
        verified = *whole;
    }
    if (verified != 0)
        return Result::contentMismatch;

    // The global signature covers the 64 signature bytes followed by the comment. That ties the
    // comment to this package, so one copied from another release's signature fails.
    const QByteArray signedComment = signature->signature + signature->trustedComment;
    if (crypto_sign_verify_detached(bytes(signature->globalSignature), bytes(signedComment),
                                    quint64(signedComment.size()), bytes(key->key))
        != 0)
        return Result::commentMismatch;
    // Written on success alone; after any other result the caller's array is unchanged.
    if (trustedComment)
        *trustedComment = signature->trustedComment;
    return Result::valid;
}

std::optional<QString> signedVersion(const QByteArray &trustedComment)
{
    // At least two numbers are needed: "QuorelResizer 2.1" gives "2.1", "QuorelResizer 2" gives
    // nothing. Unlike "$", "\z" also refuses a trailing line feed.
    static const QRegularExpression kComment(QStringLiteral(R"re(\AQuorelResizer ([0-9]+(?:\.[0-9]+)+)\z)re"));
    const QRegularExpressionMatch match = kComment.match(QString::fromUtf8(trustedComment));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

} // namespace PackageSignature

} // namespace quorel
