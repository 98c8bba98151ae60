/*
 * Drives one loopback connection to the share port from a chosen source address, on a nonblocking
 * socket. The constructor binds, connects and, when the connect is still in progress, runs the
 * caller's event loop until the socket settles, recording the outcome in isConnected. Calls to
 * poll() on the test's thread drain everything readable into received, and set closedByServer on
 * end of stream or a hard error. sendLater and trickle send from threads kept in senders, and
 * stopSenders joins those threads before the descriptor is closed.
 */
#include "serving/peer.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "share/messageframe.h"

Peer::Peer(const char *from, int receiveBuffer)
{
    // Nonblocking, so connect returns at once and the caller's thread stays free to accept the
    // connection; every later recv and send here returns EAGAIN rather than waiting.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // The source port is chosen with the connection, so that many peers of
    // one address never run out of ports.
    const int late = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // On a bad address or a failed bind the socket stays open but unconnected, and the destructor
    // closes it.
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1
        || ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
        return;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Protocol::SharePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        isConnected = true;
        return;
    }
    if (errno != EINPROGRESS)
        return;
    // Polls with a zero timeout while qWaitFor processes events, for at most 10 s. Writability
    // only says the attempt has ended; SO_ERROR tells whether it succeeded.
    const bool settled = QTest::qWaitFor([&] {
        pollfd writable{fd, POLLOUT, 0};
        return ::poll(&writable, 1, 0) > 0;
    }, 10000);
    int error = 0;
    socklen_t size = sizeof error;
    isConnected = settled && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0
                  && error == 0;
}

Peer::~Peer()
{
    // Each sender holds its own copy of fd, so the senders are joined before that descriptor is
    // closed.
    stopSenders();
    if (fd >= 0)
        ::close(fd);
}

bool Peer::stillOpen()
{
    poll();
    return connected();
}

bool Peer::waitForFirstByte(int timeoutMs)
{
    return QTest::qWaitFor([&] {
        char byte;
        return ::recv(fd, &byte, 1, MSG_PEEK) == 1;
    }, timeoutMs);
}

void Peer::leave()
{
    stopSenders();
    ::close(fd);
    // With fd at -1, poll returns at once from now on.
    fd = -1;
}

void Peer::reset()
{
    // A linger of zero seconds makes the close in leave() abort the connection with a reset
    // instead of ending it in order.
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    leave();
}

void Peer::sendLater(const QByteArray &bytes, int delayMs)
{
    senders.emplace_back([fd = fd, bytes, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        sendAll(fd, bytes);
    });
}

void Peer::trickle(const QByteArray &bytes, int everyMs)
{
    // Only trickle checks the shared stopping flag, and only between bytes, so stopSenders cuts it
    // short. A sendLater thread still sleeps out its whole delay before the join returns.
    senders.emplace_back([fd = fd, bytes, everyMs, stopping = stopping] {
        for (qsizetype i = 0; i < bytes.size() && !*stopping; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
            if (::send(fd, bytes.constData() + i, 1, MSG_NOSIGNAL) != 1)
                return;
        }
    });
}

bool Peer::waitForBytes(qsizetype count, int timeoutMs)
{
    return QTest::qWaitFor([&] { poll(); return received.size() >= count; }, timeoutMs);
}

bool Peer::waitForClose(int timeoutMs)
{
    return QTest::qWaitFor([&] { poll(); return closedByServer; }, timeoutMs);
}

void Peer::sendAll(int fd, const QByteArray &bytes)
{
    qsizetype sent = 0;
    // Retries after 1 ms while the send buffer is full. A zero return or any other error drops the
    // rest without a report.
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent),
                                 MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else if (n < 0 && errno == EAGAIN)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else
            return;
    }
}

void Peer::stopSenders()
{
    *stopping = true;
    for (std::thread &sender : senders)
        sender.join();
    senders.clear();
}

void Peer::poll()
{
    if (fd < 0)
        return;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            received.append(chunk, n);
            continue;
        }
        // End of stream or a hard error marks the server as gone, while EAGAIN means every waiting
        // byte has been taken. EINTR also ends this pass, but without marking anything.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            closedByServer = true;
        return;
    }
}
