#ifndef REQUESTCOLLECTOR_H
#define REQUESTCOLLECTOR_H

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>

#include "share/messageframe.h"

class QTcpSocket;

// Gathers one request at a time from one accepted connection, without ever
// waiting: the serving side hands it what the connection holds on each
// readyRead(), and its own timers give up on a peer that goes quiet for a
// step or takes too long in all. Many connections are collected side by
// side, so a peer that stalls holds up nobody but itself.
//
// It lives as a child of its connection and goes with it. A request that can
// never be answered (short, a wrong magic, another command, a length beyond
// any real request) is refused here: the connection is closed unanswered.
// Bytes that came with a request beyond its end are dropped with it.
//
// It also closes a connection that stays idle for IdleMs, counted from its
// acceptance or from the last time its peer took bytes of an answer: a peer
// that only holds connections open, or asks and never reads, holds no
// descriptor for long.
class RequestCollector : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Pending,   // more bytes are needed; the timers run
        Refused,   // the connection has been closed unanswered
        Complete,  // `request` holds the request; the next bytes start a new one
    };

    // How long one step waits for more bytes, and how long one request may
    // take in all: a genuine request is 18 or 22 bytes and comes whole.
    static constexpr int StepMs = 1000;
    static constexpr int RequestMs = 5000;
    // How long a connection may stay without a request, counted from its
    // acceptance or from the last time its peer took bytes of an answer.
    static constexpr int IdleMs = 30000;

    explicit RequestCollector(QTcpSocket *connection);

    // The collector of `connection`, if it has one.
    static RequestCollector *of(QObject *connection);

    // Takes everything the connection holds and goes as far as the bytes
    // allow.
    Outcome collect(Protocol::Request &request);

    // Closes the connection unanswered, also for a request that is whole
    // but cannot be served; nothing more is collected from it.
    void refuse();

private:
    enum class Stage {
        Idle,        // between requests
        Length,      // fewer than 4 bytes held
        Head,        // collecting up to the target that `length` names
        Body,        // the head is whole; a FILE request waits for its id
        Closed,      // refused
    };

    Outcome advance(Protocol::Request &request);
    Outcome waitForMore();
    void giveUp();
    void closeIdle();

    QTcpSocket *connection;
    QByteArray buffer;
    Stage stage = Stage::Idle;
    qsizetype target = 0;
    QDeadlineTimer deadline;
    QTimer step{this};
    QTimer idle{this};
};

#endif
