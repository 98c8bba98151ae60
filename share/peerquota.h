#ifndef PEERQUOTA_H
#define PEERQUOTA_H

#include <QHash>
#include <QHostAddress>

// How many of one kind of thing (served connections, uploads) the peers hold
// at once, counted per peer address, under a limit for each address and,
// where one is given, a limit for all of them together. A peer that
// connects over IPv6 with an IPv4-mapped address counts as that IPv4
// address, so that one computer is one address however the server listens.
class PeerQuota
{
public:
    // `inAll` 0: no limit for all together.
    explicit PeerQuota(int perAddress, int inAll = 0);

    // Counts one more for `peer`, unless a limit is met; false then.
    bool take(const QHostAddress &peer);
    // Gives back one that take() counted.
    void release(const QHostAddress &peer);

private:
    static QHostAddress key(const QHostAddress &peer);

    int perAddress;
    int inAll;
    int total = 0;
    QHash<QHostAddress, int> counts;
};

#endif
