#ifndef SEGMENTDIGEST_H
#define SEGMENTDIGEST_H

#include <QByteArray>
#include <QByteArrayView>

// SHA-1 of one segment, the hot path of every transfer. Backed by libcrypto,
// which runs about twice as fast here as QCryptographicHash; the digest
// bytes are the same.
void segmentDigest(QByteArrayView segment, char *digestOut /* 20 bytes */);
QByteArray segmentDigest(QByteArrayView segment);

#endif
