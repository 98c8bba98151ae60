// The peer of the listing benchmark: listens on the share port of loopback
// and answers every ListRequest with one canned ListReply, written at once,
// leaving the connection open as a real server does. Prints "ready" once it
// listens; ends when its standard input closes.
//   bench_listingpeer realistic COUNT     COUNT files with real-looking names
//   bench_listingpeer fill LENGTH ROWS    ROWS entries sharing LENGTH - 18 -
//                                         16 * ROWS name bytes, so that the
//                                         reply is exactly LENGTH bytes
//   bench_listingpeer trickle MS ...      the same replies, a byte every MS
//                                         milliseconds instead of at once

#include <QCoreApplication>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <iterator>
#include <memory>

#include "benchprocess.h"
#include "share/messageframe.h"

namespace {

// Names of the kind people share: photos, music, episodes, documents,
// archives; about 30 bytes on average, a few much longer.
QByteArray realisticName(QRandomGenerator &random)
{
    static const char *const artists[] = {"Nina Simone", "The Clash", "Miles Davis", "Björk",
                                          "Radiohead", "Fleetwood Mac", "Daft Punk", "Sade"};
    static const char *const words[] = {"Summer", "Night", "River", "Blue", "Morning", "Train",
                                        "Letters", "Harbour", "Garden", "Winter", "Echo", "Paper"};
    static const char *const shows[] = {"The.Expanse", "Dark", "Severance", "Slow.Horses"};
    static const char *const docs[] = {"Invoice", "Report", "Minutes", "Budget", "Thesis draft"};
    auto pick = [&random](const auto &list) {
        return QByteArray(list[random.bounded(int(std::size(list)))]);
    };
    switch (random.bounded(5)) {
    case 0:
        return "IMG_" + QByteArray::number(1000 + random.bounded(9000)) + ".JPG";
    case 1:
        return QString::fromUtf8(pick(artists)).toLatin1() + " - " + pick(words) + ' '
            + pick(words) + " (" + QByteArray::number(1965 + random.bounded(58)) + ").flac";
    case 2:
        return pick(shows) + ".S0" + QByteArray::number(1 + random.bounded(4)) + 'E'
            + QByteArray::number(10 + random.bounded(12)) + ".1080p.WEB.x264.mkv";
    case 3:
        return pick(docs) + ' ' + QByteArray::number(2015 + random.bounded(9)) + '-'
            + QByteArray::number(10 + random.bounded(3)) + " final v"
            + QByteArray::number(1 + random.bounded(5)) + ".pdf";
    default:
        return "backup " + pick(words).toLower() + '-' + QByteArray::number(random.generate(), 16)
            + ".tar.gz";
    }
}

QByteArray realisticReply(int count)
{
    QRandomGenerator random(20240611);
    QList<Protocol::ListEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.append({quint32(i), random.generate64() % (8ull << 30), realisticName(random)});
    return Protocol::listReply(entries);
}

// Exactly `length` bytes: `rows` entries whose names share what is left
// after the head and the entries' fixed fields.
QByteArray filledReply(qint64 length, qint64 rows)
{
    const qint64 nameBytes = length - Protocol::HeadSize - Protocol::ListEntryFixedSize * rows;
    if (rows <= 0 || nameBytes < 0)
        return QByteArray();
    QList<Protocol::ListEntry> entries;
    entries.reserve(rows);
    for (qint64 i = 0; i < rows; ++i) {
        const qint64 share = nameBytes / rows + (i < nameBytes % rows ? 1 : 0);
        entries.append({quint32(i), quint64(i), QByteArray(share, char('a' + i % 26))});
    }
    return Protocol::listReply(entries);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    int trickleMs = 0;
    if (args.size() >= 3 && args.at(1) == QLatin1String("trickle")) {
        trickleMs = args.at(2).toInt();
        args.remove(1, 2);
    }
    QByteArray reply;
    if (args.size() == 3 && args.at(1) == QLatin1String("realistic"))
        reply = realisticReply(args.at(2).toInt());
    else if (args.size() == 4 && args.at(1) == QLatin1String("fill"))
        reply = filledReply(args.at(2).toLongLong(), args.at(3).toLongLong());
    if (reply.isEmpty()) {
        std::fprintf(stderr, "usage: bench_listingpeer [trickle MS] realistic COUNT | fill LENGTH ROWS\n");
        return 2;
    }

    QTcpServer server;
    QObject::connect(&server, &QTcpServer::newConnection, &app, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            socket->setParent(&server);
            auto held = std::make_shared<qint64>(0);
            QObject::connect(socket, &QIODevice::readyRead, socket, [socket, held, &reply, trickleMs] {
                const qint64 before = *held;
                *held += socket->readAll().size();
                if (before >= Protocol::ListRequestSize || *held < Protocol::ListRequestSize)
                    return;
                if (trickleMs <= 0) {
                    socket->write(reply);
                    return;
                }
                auto *trickle = new QTimer(socket);
                auto sent = std::make_shared<qsizetype>(0);
                QObject::connect(trickle, &QTimer::timeout, socket, [socket, trickle, sent, &reply] {
                    socket->write(reply.mid((*sent)++, 1));
                    if (*sent >= reply.size())
                        trickle->stop();
                });
                trickle->start(trickleMs);
            });
        }
    });
    if (!server.listen(QHostAddress::LocalHost, Protocol::SharePort)) {
        std::fprintf(stderr, "cannot listen on the share port\n");
        return 1;
    }

    quitWhenInputCloses(app);
    std::printf("ready %lld\n", static_cast<long long>(reply.size()));
    std::fflush(stdout);
    return app.exec();
}
