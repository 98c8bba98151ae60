/*
 * Counts what each peer address holds against a per-address limit and an optional overall limit;
 * take() adds and release() removes, both through key(), so an IPv4-mapped peer shares one count
 * with its IPv4 form.
 */
#include "share/peerquota.h"

PeerQuota::PeerQuota(int perAddress, int inAll) : perAddress(perAddress), inAll(inAll)
{
}

bool PeerQuota::take(const QHostAddress &peer)
{
    const QHostAddress address = key(peer);
    // An address not yet counted reads as 0 here, and an inAll of 0 skips the overall check.
    if ((inAll > 0 && total >= inAll) || counts.value(address) >= perAddress)
        return false;
    ++counts[address];
    ++total;
    return true;
}

void PeerQuota::release(const QHostAddress &peer)
{
    const auto found = counts.find(key(peer));
    if (found == counts.end())
        return;
    --total;
    if (--found.value() == 0)
        counts.erase(found);
}

QHostAddress PeerQuota::key(const QHostAddress &peer)
{
    bool isIPv4 = false;
    const quint32 ipv4 = peer.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : peer;
}
