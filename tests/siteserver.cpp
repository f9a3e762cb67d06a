/*
 * Answers HTTP requests from the test's own thread, mostly as a proxy whose replies are picked by
 * the full URL in the request line. A socket's bytes go through readRequests, which cuts them into
 * requests, records each, checks proxy credentials and looks the reply up with replyFor; answer
 * then keeps the count of open requests, and send and end write the bytes and finish the
 * connection as the reply asks. State of a single connection lives in dynamic properties of its
 * socket. Nothing moves unless that thread processes events, and a reply must be registered before
 * its request is read.
 */
#include "siteserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <zlib.h>

#include <memory>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

namespace {

// A certificate that no trust store knows, made once per process.
struct SelfSigned {
    // Both stay null when the openssl command fails or its files cannot be opened.
    QSslCertificate certificate;
    QSslKey key;
};

// The key is made at the first call, which blocks until openssl ends; later calls return the same
// pair.
const SelfSigned &selfSigned()
{
    static const SelfSigned made = [] {
        SelfSigned result;
        // The folder goes away with this lambda, so both files are read into memory before it
        // returns.
        QTemporaryDir directory;
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                       "/CN=tls.test", "-keyout", directory.filePath("key.pem"), "-out",
                       directory.filePath("cert.pem")});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
            return result;
        QFile certificate(directory.filePath("cert.pem"));
        QFile key(directory.filePath("key.pem"));
        if (certificate.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
            result.certificate = QSslCertificate(certificate.readAll());
            result.key = QSslKey(key.readAll(), QSsl::Rsa);
        }
        return result;
    }();
    return made;
}

// Every server alive in this process, for a harness that waits until each has read all.
QList<const SiteServer *> &liveServers()
{
    // There is no lock, so servers must be created, destroyed and queried from one thread.
    static QList<const SiteServer *> servers;
    return servers;
}

} // namespace

SiteServer::SiteServer(QObject *parent) : QTcpServer(parent)
{
    liveServers().append(this);
    connect(this, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = nextPendingConnection()) {
            // Copied into each Received, which shows what requests shared a connection.
            socket->setProperty("connection", ++connections);
            // Without this every small response waits for a delayed acknowledgement.
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequests(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // What it never answered is no longer waited for.
                outstanding -= socket->property("unanswered").toInt();
                // With this at zero, an answer that comes after the disconnect finds nothing to
                // subtract, and no request is taken off outstanding twice.
                socket->setProperty("unanswered", 0);
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

SiteServer::~SiteServer()
{
    liveServers().removeOne(this);
}

// Each line in extraHeaders must bring its own line end, because the blank line that closes the
// head follows directly. A status outside the table gets a filler phrase: 503 gives "HTTP/1.1 503
// Status".
QByteArray SiteServer::response(const QByteArray &body, int status, const QByteArray &extraHeaders)
{
    // The reason phrases that standard error shows for a failed request.
    static const QHash<int, QByteArray> phrases{{200, "OK"},
                                                {301, "Moved Permanently"},
                                                {404, "Not Found"},
                                                {500, "Internal Server Error"}};
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " "
        + phrases.value(status, "Status") + "\r\n" + "Content-Type: text/html\r\n"
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n";
    return head + body;
}

namespace {

// Compresses data followed by the given number of zero bytes. With Z_FINISH the stream is
// complete; another flush mode leaves it without its end.
QByteArray deflateStream(const QByteArray &data, qint64 zeros, int end = Z_FINISH)
{
    z_stream stream = {};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    QByteArray out;
    QByteArray chunk(1 << 20, '\0');
    QByteArray buffer(1 << 16, '\0');
    // A full output buffer means deflate may hold more, so it is called again until it leaves
    // room; by then it has taken all the input.
    auto pump = [&](const char *input, qint64 size, int flush) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input));
        stream.avail_in = uInt(size);
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            deflate(&stream, flush);
            out.append(buffer.constData(), buffer.size() - int(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    pump(data.constData(), data.size(), Z_NO_FLUSH);
    // The zeros are fed from one 1 MiB chunk, so they never exist in memory as a whole. For 2.5
    // MiB the rounds take 1, 1 and 0.5 MiB, and left then drops below zero, which ends the loop.
    for (qint64 left = zeros; left > 0; left -= chunk.size())
        pump(chunk.constData(), qMin<qint64>(left, chunk.size()), Z_NO_FLUSH);
    pump(nullptr, 0, end);
    deflateEnd(&stream);
    return out;
}

} // namespace

QByteArray SiteServer::gzip(const QByteArray &data)
{
    return deflateStream(data, 0);
}

// The sync flush brings out everything compressed so far, so a client can decode all of data, but
// the final block and the gzip trailer never come.
QByteArray SiteServer::gzipUnfinished(const QByteArray &data)
{
    return deflateStream(data, 0, Z_SYNC_FLUSH);
}

QByteArray SiteServer::gzipBomb(const QByteArray &prefix, qint64 zeros)
{
    return deflateStream(prefix, zeros);
}

void SiteServer::addPage(const QString &url, const QByteArray &body)
{
    replies.insert(url, Reply{response(body), Reply::KeepAlive});
}

void SiteServer::addReply(const QString &url, const Reply &reply)
{
    replies.insert(url, reply);
}

void SiteServer::serveDirectory(const QString &directory)
{
    root = directory;
}

SiteServer::Reply SiteServer::replyFor(const QString &url) const
{
    const auto canned = replies.constFind(url);
    if (canned != replies.constEnd())
        return *canned;
    const QUrl parsed(url);
    if (!root.isEmpty() && !parsed.host().isEmpty()) {
        QString path = parsed.path();
        if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
            path += QLatin1String("index.html");
        // Only names inside the served folder; nothing climbs out of it.
        const QString local = QDir::cleanPath(root + QLatin1Char('/') + parsed.host() + path);
        // The slash after the root keeps a sibling such as "sites2" from passing for "sites". The
        // test for ".." also stops a path that would stay under the root but cross into another
        // host's folder.
        if (local.startsWith(QDir::cleanPath(root) + QLatin1Char('/'))
            && !path.contains(QLatin1String(".."))) {
            QFile file(local);
            if (file.open(QIODevice::ReadOnly))
                return Reply{response(file.readAll()), Reply::KeepAlive};
        }
    }
    return Reply{response(QByteArray(), 404), Reply::KeepAlive};
}

// In the order received, repeats included, as well as requests that were refused for their
// credentials.
QStringList SiteServer::requests() const
{
    QStringList urls;
    for (const Received &request : seen)
        urls.append(request.url);
    return urls;
}

// Looks where a client's bytes can wait: connections not yet accepted, Qt's read buffers and the
// system's receive buffers. The start of a request already moved to "pending" does not count.
bool SiteServer::holdsUnread() const
{
#ifdef Q_OS_UNIX
    if (isListening()) {
        // A listening socket polls as readable when a connection waits to be accepted; the timeout
        // of 0 makes this a look, not a wait.
        pollfd listening = {int(socketDescriptor()), POLLIN, 0};
        if (::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN))
            return true;
    }
#endif
    // Finds the connections because incomingConnection makes each socket a direct child of the
    // server.
    for (const QTcpSocket *socket :
         findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        // A connection that is closing or closed reads nothing more: what waits on it is lost,
        // not late.
        if (socket->state() != QAbstractSocket::ConnectedState)
            continue;
        if (socket->bytesAvailable() > 0)
            return true;
#ifdef Q_OS_UNIX
        int queued = 0;
        if (::ioctl(int(socket->socketDescriptor()), FIONREAD, &queued) == 0 && queued > 0)
            return true;
#endif
    }
    return false;
}

bool SiteServer::anyHoldsUnread()
{
    for (const SiteServer *server : qAsConst(liveServers())) {
        if (server->holdsUnread())
            return true;
    }
    return false;
}

void SiteServer::requireProxyCredentials(const QByteArray &scheme, const QByteArray &user,
                                         const QByteArray &password)
{
    // An empty scheme turns the check off. "basic", in any letter case, is compared as plain text;
    // other names take the Digest path.
    proxyScheme = scheme;
    proxyUser = user;
    proxyPassword = password;
}

namespace {

// The challenge and the check must use the same realm and nonce, since the client hashes both into
// its response.
const QByteArray digestRealm = "sites";
const QByteArray digestNonce = "5e4f3d2c1b0a";

QByteArray md5(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// The parameters of a Digest answer: name="value" or name=value, separated by commas.
QHash<QByteArray, QByteArray> digestParameters(const QByteArray &text)
{
    QHash<QByteArray, QByteArray> parameters;
    static const QRegularExpression parameter(
        QStringLiteral("([A-Za-z]+)\\s*=\\s*(?:\"([^\"]*)\"|([^,\\s]*))"));
    auto matches = parameter.globalMatch(QString::fromLatin1(text));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Only one of groups 2 and 3 takes part in a match and the other is empty, so joining them
        // gives the value: qop="auth" fills group 2, nc=00000001 group 3.
        parameters.insert(match.captured(1).toLatin1().toLower(),
                          (match.captured(2) + match.captured(3)).toLatin1());
    }
    return parameters;
}

} // namespace

QByteArray SiteServer::Received::header(const QByteArray &name) const
{
    // The first line with this name wins. The request line may hold a colon too, but what precedes
    // it, such as "GET http", equals no header name. Trimming removes the carriage return that the
    // split leaves.
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Checks the credentials as a proxy would, a Digest answer by its hash (RFC 7616, qop "auth").
bool SiteServer::authorizes(const Received &request) const
{
    if (proxyScheme.isEmpty())
        return true;
    const QByteArray credentials = request.header("Proxy-Authorization");
    const int space = credentials.indexOf(' ');
    if (space < 0 || credentials.left(space).toLower() != proxyScheme.toLower())
        return false;
    const QByteArray value = credentials.mid(space + 1).trimmed();
    if (proxyScheme.toLower() == "basic")
        return QByteArray::fromBase64(value) == proxyUser + ':' + proxyPassword;
    const QHash<QByteArray, QByteArray> answer = digestParameters(value);
    const QByteArray method = request.head.left(request.head.indexOf(' '));
    const QByteArray known = md5(proxyUser + ':' + digestRealm + ':' + proxyPassword);
    const QByteArray asked = md5(method + ':' + answer.value("uri"));
    // The count and the client's nonce are taken from the answer, as the client chooses them; the
    // hash ties them to the password.
    const QByteArray expected = md5(known + ':' + digestNonce + ':' + answer.value("nc") + ':'
                                    + answer.value("cnonce") + ":auth:" + asked);
    return answer.value("username") == proxyUser && answer.value("realm") == digestRealm
        && answer.value("nonce") == digestNonce && answer.value("qop") == "auth"
        && answer.value("response") == expected;
}

// Data arrives in pieces of any size, so one call may complete no request or several. A request is
// taken to end at its blank line, so it must carry no body.
void SiteServer::readRequests(QTcpSocket *socket)
{
    QByteArray pending = socket->property("pending").toByteArray() + socket->readAll();
    int headerEnd;
    while ((headerEnd = pending.indexOf("\r\n\r\n")) >= 0) {
        // The head keeps the line end of its last header, and the blank line is dropped. For "GET
        // /a HTTP/1.1" and "A: b" the search finds 21: the head takes 23 bytes and 25 are removed.
        const QByteArray head = pending.left(headerEnd + 2);
        pending.remove(0, headerEnd + 4);
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        const QString url = QString::fromLatin1(requestLine.value(1));
        const Received request{url, head, socket->property("connection").toInt()};
        seen.append(request);
        socket->setProperty("unanswered", socket->property("unanswered").toInt() + 1);
        // Counted before any reply, so the maximum shows how many requests the client had open at
        // once.
        mostOutstanding = qMax(mostOutstanding, ++outstanding);
        // The request is already recorded but its reply not yet looked up, so a directly connected
        // slot can still register one.
        emit requested(url);
        if (!logPath.isEmpty()) {
            QFile log(logPath);
            if (log.open(QIODevice::Append))
                log.write(url.toUtf8() + '\n');
        }
        // A request that arrives during the close delay is recorded but gets no answer; the
        // connection ends instead.
        if (socket->property("closing").toBool()) {
            socket->disconnectFromHost();
            return;
        }
        if (!authorizes(request)) {
            const QByteArray challenge = proxyScheme.toLower() == "basic"
                ? "Basic realm=\"" + digestRealm + '"'
                : "Digest realm=\"" + digestRealm + "\", nonce=\"" + digestNonce
                    + "\", qop=\"auth\"";
            // Refusals skip holding and delay. The zero length tells the client the reply is over,
            // so it can try again on the same connection.
            answer(socket,
                   Reply{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                             + challenge + "\r\nContent-Length: 0\r\n\r\n",
                         Reply::KeepAlive});
            continue;
        }
        // Holding takes precedence over the delay. A delayed reply is looked up now, and the timer
        // is tied to the socket, so it never fires for a deleted one.
        if (heldUrls.contains(url))
            hold(socket, replyFor(url));
        else if (delay > 0)
            QTimer::singleShot(delay, socket,
                               [this, socket, reply = replyFor(url)] { answer(socket, reply); });
        else
            answer(socket, replyFor(url));
    }
    socket->setProperty("pending", pending);
}

void SiteServer::answer(QTcpSocket *socket, const Reply &reply)
{
    // A hanging request stays outstanding until its connection drops. The others count as answered
    // once sending starts, even if the body then trickles.
    if (reply.ending != Reply::Hang) {
        const int unanswered = socket->property("unanswered").toInt();
        if (unanswered > 0) {
            socket->setProperty("unanswered", unanswered - 1);
            --outstanding;
        }
    }
    send(socket, reply);
}

void SiteServer::hold(QTcpSocket *socket, const Reply &reply)
{
    // Waits until as many requests are held as there are held URLs, then answers the latest first:
    // of three, the third, second and first.
    held.append({socket, reply});
    if (held.size() < heldUrls.size())
        return;
    const auto answers = held;
    // Emptied before the first answer goes out, so that later requests begin a new round.
    held.clear();
    for (auto last = answers.crbegin(); last != answers.crend(); ++last) {
        if (last->first)
            answer(last->first, last->second);
    }
}

// Every connection may have to turn into TLS after a CONNECT, so every socket can.
void SiteServer::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Without this call nextPendingConnection would never hand the socket out.
    addPendingConnection(socket);
}

void SiteServer::send(QTcpSocket *socket, const Reply &reply)
{
    if (reply.ending == Reply::Hang)
        return;
    socket->write(reply.bytes);
    if (reply.ending == Reply::Endless) {
        sendForever(socket, reply.trickle);
        return;
    }
    if (reply.trickle.isEmpty()) {
        end(socket, reply.ending);
        return;
    }
    // As a child of the socket, the timer ends with it.
    auto *timer = new QTimer(socket);
    auto sent = std::make_shared<int>(0);
    // Sends one step per tick: 10 bytes in steps of 4 go out as 4, 4 and 2, and the count of 12
    // then ends it. The step must be above zero, or the count never reaches the size.
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent, reply] {
        socket->write(reply.trickle.mid(*sent, reply.trickleStep));
        *sent += reply.trickleStep;
        socket->flush();
        if (*sent < reply.trickle.size())
            return;
        timer->stop();
        end(socket, reply.ending);
    });
    timer->start(reply.trickleInterval);
}

// Only a little is queued at a time, so the server's own memory stays small however long the
// client keeps reading.
void SiteServer::sendForever(QTcpSocket *socket, const QByteArray &pattern)
{
    const int blockSize = 64 * 1024;
    QByteArray block;
    // Whole copies keep the pattern unbroken from one block to the next: 3 bytes grow to 65538. An
    // empty pattern would loop forever.
    while (block.size() < blockSize)
        block += pattern;
    // Adds a block only while less than 64 KiB waits, and runs again whenever some of it has been
    // written.
    auto refill = [socket, block] {
        while (socket->state() == QAbstractSocket::ConnectedState
               && socket->bytesToWrite() < blockSize)
            socket->write(block);
    };
    connect(socket, &QIODevice::bytesWritten, socket, refill);
    refill();
}

void SiteServer::end(QTcpSocket *socket, Reply::Ending ending)
{
    // A negative closeDelay leaves the connection open. Otherwise the first finished reply starts
    // the countdown, and "closing" keeps later ones from starting another.
    if (ending == Reply::KeepAlive && closeDelay >= 0 && !socket->property("closing").toBool()) {
        socket->setProperty("closing", true);
        QTimer::singleShot(closeDelay, socket, [socket] { socket->disconnectFromHost(); });
        return;
    }
    switch (ending) {
    case Reply::KeepAlive:
    case Reply::Hang:
    case Reply::Endless:
        break;
    case Reply::Tls:
        // The reply before this, such as the one to a CONNECT, went out in plain text; from here
        // on the socket decrypts, and readRequests gets the requests inside the tunnel as usual.
        if (auto *secure = qobject_cast<QSslSocket *>(socket)) {
            secure->setLocalCertificate(selfSigned().certificate);
            secure->setPrivateKey(selfSigned().key);
            secure->startServerEncryption();
        }
        break;
    case Reply::Close:
        socket->disconnectFromHost();
        break;
    case Reply::Reset:
        // Give the client time to read what was sent, then reset instead of closing.
        socket->flush();
        QTimer::singleShot(1000, socket, [socket] {
#ifdef Q_OS_UNIX
            // Lingering switched on with a time of 0 makes the close send a reset.
            struct linger hard = {1, 0};
            setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
#endif
            socket->abort();
        });
        break;
    }
}
