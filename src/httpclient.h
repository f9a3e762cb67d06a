#ifndef HTTPCLIENT_H
#define HTTPCLIENT_H

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <functional>
#include <memory>

// GETs over HTTP or HTTPS (and file:// where asked), through libcurl's multi interface driven by
// this thread's event loop, so that the window keeps answering while pages load. Each request in
// flight has its own libcurl handle; the connections to a server, or to the proxy, stay open from
// one request to the next and are shared by all of them, as are the cookies. What a server sees,
// which proxy is used and what is decoded follow what Qt's network layer did before
// (httpclient.cpp says where they differ).
class HttpClient : public QObject {
    Q_OBJECT

public:
    // What a request came to.
    struct Result {
        // Why the transfer failed, in libcurl's words; empty when it went through.
        QByteArray error;
        // The status of the final response and its reason phrase, byte for byte as the server
        // sent it; 0 and empty without a response.
        int status = 0;
        QByteArray reasonPhrase;
        // "host:port" of the proxy the request went through; empty without one.
        QString proxy;
    };
    // Takes each piece of the body as it is decoded; returning false ends the request there.
    using BodySink = std::function<bool(const char *data, std::size_t size)>;
    using FinishedHandler = std::function<void(const Result &result)>;
    enum class Schemes { Web, WebAndFile };

    // One line for each proxy setting of the environment that cannot be used, whose requests
    // therefore go without a proxy.
    static QStringList proxyWarnings();
    // Asked before each piece of a body is taken, with the request it belongs to: false holds the
    // transfer where it is, with what it read, until resumePaused.
    using BodyGate = std::function<bool(quint64 request)>;

    explicit HttpClient(QObject *parent = nullptr);
    ~HttpClient() override;

    // Starts a GET of an absolute URL, sent in its encoded form; a URL of another scheme, or
    // without a host, fails without a request. The body goes to `body` as it arrives; `finished`
    // runs once, from the event loop, when the request has ended. A request is sent a second time
    // only where a connection kept alive closed before any answer to it. Returns the number that
    // names the request, never 0; requests already in flight go on meanwhile.
    quint64 get(const QUrl &url, Schemes schemes, BodySink body, FinishedHandler finished);
    // Ends one request in flight, or every one in the order they were started; each finished
    // handler runs before this returns.
    void abort(quint64 request);
    void abortAll();
    bool isBusy() const;
    bool isBusy(quint64 request) const;
    int inFlight() const;
    // How far the answer to a request in flight has come: nothing of it yet, part of a head (or
    // of an interim response, or of a proxy's answer), or the final response head.
    enum class Progress { Nothing, PartOfHead, Head };
    Progress progress(quint64 request) const;
    // How long a request in flight has gone without progress of its page: until its final
    // response head is complete, since the request was started (its name lookup and connection
    // included); after that, since the head's end or the last byte of body that decoding gave.
    // Other bytes that arrive keep nothing alive.
    qint64 millisecondsWithoutProgress(quint64 request) const;
    void setBodyGate(BodyGate gate);
    void resumePaused();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // HTTPCLIENT_H
