#include "share/segmentdigest.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "share/messageframe.h"

namespace {

// libcrypto tears itself down in an exit handler by default. Transfer
// threads are never stopped when the process ends, so one may still be
// hashing when that handler runs; the process's end releases everything
// anyway.
bool keepLibcryptoUntilTheEnd()
{
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

} // namespace

void segmentDigest(QByteArrayView segment, char *digestOut)
{
    static const bool initialised = keepLibcryptoUntilTheEnd();
    Q_UNUSED(initialised);
    unsigned int size = 0;
    if (EVP_Digest(segment.data(), size_t(segment.size()),
                   reinterpret_cast<unsigned char *>(digestOut), &size, EVP_sha1(), nullptr) == 1
        && size == Protocol::DigestSize)
        return;
    // libcrypto refused (a policy that disables SHA-1, say): the toolkit's
    // own implementation gives the same bytes, only slower.
    const QByteArray digest = QCryptographicHash::hash(segment, QCryptographicHash::Sha1);
    std::memcpy(digestOut, digest.constData(), Protocol::DigestSize);
}

QByteArray segmentDigest(QByteArrayView segment)
{
    QByteArray digest(Protocol::DigestSize, '\0');
    segmentDigest(segment, digest.data());
    return digest;
}
