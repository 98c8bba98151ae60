#include "segmentdigest.h"

#include <openssl/evp.h>

#include "messageframe.h"

void segmentDigest(QByteArrayView segment, char *digestOut)
{
    unsigned int size = 0;
    EVP_Digest(segment.data(), size_t(segment.size()),
               reinterpret_cast<unsigned char *>(digestOut), &size, EVP_sha1(), nullptr);
    Q_ASSERT(size == Protocol::DigestSize);
}

QByteArray segmentDigest(QByteArrayView segment)
{
    QByteArray digest(Protocol::DigestSize, '\0');
    segmentDigest(segment, digest.data());
    return digest;
}
