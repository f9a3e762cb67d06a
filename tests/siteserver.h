#ifndef SITESERVER_H
#define SITESERVER_H

#include <QHash>
#include <QPair>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

// One local HTTP server that plays any number of web sites. Clients reach it as their proxy
// (http_proxy), so every request names the absolute URL and the links need no port.
class SiteServer : public QTcpServer {
    Q_OBJECT

public:
    // What the server sends for one URL, byte for byte, and how it ends the exchange. A
    // CONNECT request is answered under its "host:port" like any URL.
    struct Reply {
        // Hang: never answers. Tls: after `bytes`, speaks TLS with a self-signed certificate,
        // as a proxy's tunnel to a server that no one trusts would. Endless: after `bytes`,
        // sends `trickle` over and over, as fast as the client takes it, until the client goes.
        enum Ending { KeepAlive, Close, Reset, Hang, Tls, Endless };
        QByteArray bytes;
        Ending ending = KeepAlive;
        // Sent after `bytes`, trickleStep bytes every trickleInterval milliseconds, before the
        // ending.
        QByteArray trickle = QByteArray();
        int trickleInterval = 0;
        int trickleStep = 1;
    };

    // One request as the server read it.
    struct Received {
        QString url;
        // The request line and the headers, each line ended by CRLF, without the blank line.
        QByteArray head;
        // The connection it came on: 1 for the first one accepted, 2 for the next, and so on.
        int connection = 0;

        // The value of one of its headers, or a null array.
        QByteArray header(const QByteArray &name) const;
    };

    explicit SiteServer(QObject *parent = nullptr);
    ~SiteServer() override;

    // A well-formed response with a Content-Length.
    static QByteArray response(const QByteArray &body, int status = 200,
                               const QByteArray &extraHeaders = QByteArray());
    static QByteArray gzip(const QByteArray &data);
    // A gzip stream of data that stops after a flush, where empty blocks may follow for ever.
    static QByteArray gzipUnfinished(const QByteArray &data);
    // A gzip stream of prefix followed by `zeros` zero bytes, made without holding them.
    static QByteArray gzipBomb(const QByteArray &prefix, qint64 zeros);

    void addPage(const QString &url, const QByteArray &body);
    void addReply(const QString &url, const Reply &reply);
    // Serves DIR/host/path for http://host/path; a path ending in a slash serves index.html.
    void serveDirectory(const QString &directory);

    QStringList requests() const;
    QList<Received> received() const { return seen; }
    // Whether bytes a client sent may still wait to be read: a connection the system accepted
    // that this server has not taken up, or data queued on an open one. The server reads them
    // from this thread's events only, so a request on its way is missing from requests() until
    // then. Once the clients have sent all they will (their process ended, or the window in this
    // thread stopped), requests() is complete as soon as this is false.
    bool holdsUnread() const;
    // Whether any server of this process holds bytes unread.
    static bool anyHoldsUnread();
    void clearRequests() { seen.clear(); }
    void setLogFile(const QString &path) { logPath = path; }
    // Answers every request this much later, so that a person can watch a crawl.
    void setDelay(int milliseconds) { delay = milliseconds; }
    // Closes each connection this long after its first answer, without saying so in the answer,
    // as a server does with connections it keeps alive for a while; a request that arrives on it
    // in the meantime is read, never answered, and closes it at once. A negative time keeps
    // connections open.
    void closeAfterEachAnswer(int milliseconds) { closeDelay = milliseconds; }
    // Holds the answers to these URLs until all of them were asked for, then answers them last
    // asked, first answered: a client must have them all in flight at once to get any.
    void holdTogether(const QStringList &urls) { heldUrls = urls; }
    // The most requests read and not yet answered at one moment, on all connections together;
    // a request never answered counts until its connection goes.
    int mostAtOnce() const { return mostOutstanding; }
    // Plays a proxy that wants credentials in this scheme ("Basic" or "Digest"): every request
    // without valid ones, a CONNECT among them, is answered 407 with its challenge.
    void requireProxyCredentials(const QByteArray &scheme, const QByteArray &user,
                                 const QByteArray &password);

signals:
    void requested(const QString &url);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void readRequests(QTcpSocket *socket);
    bool authorizes(const Received &request) const;
    Reply replyFor(const QString &url) const;
    void send(QTcpSocket *socket, const Reply &reply);
    void sendForever(QTcpSocket *socket, const QByteArray &pattern);
    void end(QTcpSocket *socket, Reply::Ending ending);
    void answer(QTcpSocket *socket, const Reply &reply);
    void hold(QTcpSocket *socket, const Reply &reply);

    QHash<QString, Reply> replies;
    QString root;
    QList<Received> seen;
    QString logPath;
    int delay = 0;
    int closeDelay = -1;
    QStringList heldUrls;
    QList<QPair<QPointer<QTcpSocket>, Reply>> held;
    int outstanding = 0;
    int mostOutstanding = 0;
    int connections = 0;
    QByteArray proxyScheme;
    QByteArray proxyUser;
    QByteArray proxyPassword;
};

#endif // SITESERVER_H
