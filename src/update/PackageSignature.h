#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorel {

// Detached minisign signatures (Ed25519; the legacy "Ed" form over the file and the prehashed
// "ED" form over its BLAKE2b-512 hash), with the trusted comment's global signature.
namespace PackageSignature {

enum class Result {
    valid,
    missingSignature,   // no signature file
    malformedSignature, // the signature file cannot be read as one
    malformedKey,       // the built-in key cannot be read as one
    unknownKey,         // signed by a key other than the trusted one
    contentMismatch,    // the signature is not over these bytes
    commentMismatch,    // the trusted comment was altered
    unreadablePackage,
};

// What the user reads after "Auto-update failed: ".
QString describe(Result result);

// The largest signature file read; a real one is well under 1 KB.
inline constexpr qint64 kMaxSignatureBytes = 64 << 10;

// `publicKey` is the text of a minisign public key file, or just its base64 line.
Result verifyFile(const QString &packagePath, const QString &signaturePath, const QByteArray &publicKey);

// The same over an open package (read with pread, its offset untouched) and the signature's
// text. On valid, `trustedComment` receives the authenticated comment.
Result verify(int packageFd, const QByteArray &signatureText, const QByteArray &publicKey,
              QByteArray *trustedComment = nullptr);

// The version a release signature vouches for: packaging signs with the trusted comment
// "QuorelResizer <version>". Empty for any other comment.
std::optional<QString> signedVersion(const QByteArray &trustedComment);

} // namespace PackageSignature

} // namespace quorel
