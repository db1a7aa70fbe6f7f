#include "update/PackageSignature.h"

#include <QFile>
#include <QList>

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>

namespace quorel {

namespace PackageSignature {

namespace {

constexpr qsizetype kKeyNumberBytes = 8;
constexpr qsizetype kPublicKeyBlobBytes = 2 + kKeyNumberBytes + crypto_sign_PUBLICKEYBYTES;
constexpr qsizetype kSignatureBlobBytes = 2 + kKeyNumberBytes + crypto_sign_BYTES;
constexpr qint64 kMaxSignatureFileBytes = 64 * 1024;

struct PublicKey {
    QByteArray keyNumber;
    QByteArray key;
};

struct Signature {
    bool prehashed = false;
    QByteArray keyNumber;
    QByteArray signature;
    QByteArray trustedComment;
    QByteArray globalSignature;
};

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
        if (!keyLine.isEmpty())
            return std::nullopt;
        keyLine = trimmed;
    }
    const auto blob = strictBase64(keyLine);
    if (!blob || blob->size() != kPublicKeyBlobBytes || !blob->startsWith("Ed"))
        return std::nullopt;
    return PublicKey{blob->mid(2, kKeyNumberBytes), blob->mid(2 + kKeyNumberBytes)};
}

std::optional<Signature> parseSignature(const QByteArray &text)
{
    // untrusted comment, signature, trusted comment, global signature; a final line feed is optional.
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.size() != 4)
        return std::nullopt;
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

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// The prehashed form signs BLAKE2b-512 of the file, read in pieces.
std::optional<QByteArray> blake2b512(QFile &file)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(chunk.data(), chunk.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        crypto_generichash_update(&state, bytes(chunk), quint64(n));
    }
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()));
    return hash;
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
    return {};
}

// Security-critical: nothing of a package is trusted before this returns valid.
Result verifyFile(const QString &packagePath, const QString &signaturePath, const QByteArray &publicKeyText)
{
    if (sodium_init() < 0)
        return Result::malformedKey;
    const std::optional<PublicKey> key = parsePublicKey(publicKeyText);
    if (!key)
        return Result::malformedKey;

    QFile signatureFile(signaturePath);
    if (!signatureFile.exists())
        return Result::missingSignature;
    if (!signatureFile.open(QIODevice::ReadOnly) || signatureFile.size() > kMaxSignatureFileBytes)
        return Result::malformedSignature;
    const std::optional<Signature> signature = parseSignature(signatureFile.readAll());
    if (!signature)
        return Result::malformedSignature;
    if (signature->keyNumber != key->keyNumber)
        return Result::unknownKey;

    QFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly))
        return Result::unreadablePackage;
    int verified = -1;
    if (signature->prehashed) {
        const std::optional<QByteArray> hash = blake2b512(package);
        if (!hash)
            return Result::unreadablePackage;
        verified = crypto_sign_verify_detached(bytes(signature->signature), bytes(*hash), quint64(hash->size()),
                                               bytes(key->key));
    } else {
        // The legacy form signs the whole file; map it rather than copy it.
        const qint64 size = package.size();
        const uchar *mapped = size > 0 ? package.map(0, size) : nullptr;
        if (size > 0 && !mapped)
            return Result::unreadablePackage;
        static const unsigned char kEmpty = 0;
        verified = crypto_sign_verify_detached(bytes(signature->signature), mapped ? mapped : &kEmpty, quint64(size),
                                               bytes(key->key));
    }
    if (verified != 0)
        return Result::contentMismatch;

    const QByteArray signedComment = signature->signature + signature->trustedComment;
    if (crypto_sign_verify_detached(bytes(signature->globalSignature), bytes(signedComment),
                                    quint64(signedComment.size()), bytes(key->key))
        != 0)
        return Result::commentMismatch;
    return Result::valid;
}

} // namespace PackageSignature

} // namespace quorel
