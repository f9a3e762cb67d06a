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

// One GET at a time over HTTP or HTTPS (and file:// where asked), through libcurl's multi
// interface driven by this thread's event loop, so that the window keeps answering while a page
// loads. One libcurl handle serves every request: connections to a server, or to the proxy, stay
// open from one page to the next. What a server sees, which proxy is used and what is decoded
// follow what Qt's network layer did before (httpclient.cpp says where they differ).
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

    explicit HttpClient(QObject *parent = nullptr);
    ~HttpClient() override;

    // Starts a GET of an absolute URL, sent in its encoded form; a URL of another scheme, or
    // without a host, fails without a request. The body goes to `body` as it arrives; `finished`
    // runs once, from the event loop, when the request has ended. A request is sent a second time
    // only where a connection kept alive closed before any answer to it.
    void get(const QUrl &url, Schemes schemes, BodySink body, FinishedHandler finished);
    // Ends the request in flight; its finished handler runs before this returns.
    void abort();
    bool isBusy() const;
    // How far the answer to the request in flight has come: nothing of it yet, part of a head
    // (or of an interim response, or of a proxy's answer), or the final response head.
    enum class Progress { Nothing, PartOfHead, Head };
    Progress progress() const;
    // How long the request in flight has gone without progress of its page: until its final
    // response head is complete, since the request was started (its name lookup and connection
    // included); after that, since the head's end or the last byte of body that decoding gave.
    // Other bytes that arrive keep nothing alive.
    qint64 millisecondsWithoutProgress() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

#endif // HTTPCLIENT_H
