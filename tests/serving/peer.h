#ifndef PEER_H
#define PEER_H

// A peer on the share port of loopback, on a plain socket, standing for
// another computer by the loopback address it connects from (127.0.0.2,
// 127.0.0.3, ...). Its later pieces come from a thread of its own, so that
// they arrive whatever the test's thread is doing, and the test takes what
// arrives by polling.

#include <QByteArray>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class Peer
{
public:
    // Connects from `from` to the share port. While the connection is being
    // made the caller's event loop runs, so that a window of the same
    // thread can accept it. `receiveBuffer`, when given, is the system's
    // receive buffer of the peer's socket, kept small for a peer that must
    // soon stop taking what the window sends.
    explicit Peer(const char *from = "127.0.0.1", int receiveBuffer = 0);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool connected() const { return isConnected && !closedByServer; }
    // Whether the window has left the connection open so far. Takes what
    // has arrived.
    bool stillOpen();

    // Waits until the first byte of an answer has come, without taking it,
    // so that the window is known to have started answering.
    bool waitForFirstByte(int timeoutMs = 10000);
    // Closes the connection as a peer that goes away does.
    void leave();
    // Resets the connection (a close with unread data and no lingering).
    void reset();

    void send(const QByteArray &bytes) { sendAll(fd, bytes); }
    // Sends from another thread after `delayMs`.
    void sendLater(const QByteArray &bytes, int delayMs);
    // Sends `bytes` from another thread, one byte every `everyMs`, until
    // all are sent, a send fails or the peer is destroyed.
    void trickle(const QByteArray &bytes, int everyMs);

    bool waitForBytes(qsizetype count, int timeoutMs = 10000);
    bool waitForClose(int timeoutMs = 10000);

    QByteArray received;

private:
    static void sendAll(int fd, const QByteArray &bytes);
    void stopSenders();
    void poll();

    int fd = -1;
    bool isConnected = false;
    bool closedByServer = false;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> senders;
};

#endif
