// Requests through libcurl, driven by the event loop. A server is shown the request line and
// headers that Qt's network layer sent, so that sites answer as they did; where this client is
// otherwise, the README's "What changed when requests moved from Qt's network layer to libcurl"
// says how and why.
#include "httpclient.h"

#include "hostnames.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// The headers Qt 5 sent, in its order. "Accept:" and "Proxy-Connection:" without a value keep
// libcurl from adding headers of its own that Qt did not send.
const char *const fixedHeaders[] = {"Connection: Keep-Alive", "Accept-Encoding: gzip, deflate"};
const char userAgentHeader[] = "User-Agent: Mozilla/5.0";
const char *const withheldHeaders[] = {"Accept:", "Proxy-Connection:"};

// A read from the network hands libcurl this much at most; a large page comes in fewer rounds.
constexpr long receiveBufferSize = 256 * 1024;

// The longest line of a response head libcurl holds (CURL_MAX_HTTP_HEADER); past it libcurl
// says no more than "Out of memory".
constexpr int longestHeadLine = 100 * 1024;

// libcurl builds no request head over 1 MiB (DYN_HTTP_REQUEST); a longer URL cannot be sent.
constexpr int longestRequestHead = 1024 * 1024;

// Every proxy authentication that Qt's network layer answered, whichever the proxy asks for. With
// more than one, libcurl sends no credentials until the proxy has said which it takes.
constexpr unsigned long proxyAuthentications =
    CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM | CURLAUTH_NEGOTIATE;

const char sentAgain[] = "; sent again on a new connection after the kept-alive one closed";
const char stoppedHere[] = "Stopped by the program";

// Qt 5 derived it from the system locale: "en,*" in the C locale, "en-GB,*" for an English one,
// "de-DE,en,*" for any other.
QByteArray acceptLanguageHeader()
{
    const QString locale = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
    QByteArray languages;
    if (locale == QLatin1String("C"))
        languages = "en,*";
    else if (locale.startsWith(QLatin1String("en-")))
        languages = locale.toLatin1() + ",*";
    else
        languages = locale.toLatin1() + ",en,*";
    return "Accept-Language: " + languages;
}

// The proxy for one request, chosen by the rules of Qt 5.15's generic proxy factory, which the
// program followed before: http_proxy for http; https_proxy for https, or http_proxy when that is
// unset or empty; no_proxy as a list of host-name suffixes. Upper-case variables and all_proxy
// are not read.
struct Proxy {
    // For CURLOPT_PROXY: "" for none.
    QByteArray address;
    QByteArray userName;
    QByteArray password;
    // "host:port", as a failure line names it.
    QString shown;
    bool isHttp = false;
};

// no_proxy holds comma-separated suffixes of host names, each matched where a dot begins; a
// leading "*" or "." and a trailing "." change nothing, and "*" alone bypasses nothing.
bool bypassesProxy(const QString &host)
{
    const QByteArray list = qgetenv("no_proxy").trimmed();
    if (list.isEmpty())
        return false;
    const QString dottedHost = host.startsWith(QLatin1Char('.')) ? host : QLatin1Char('.') + host;
    for (const QByteArray &item : list.split(',')) {
        QString suffix = QString::fromLatin1(item.trimmed());
        if (suffix.startsWith(QLatin1Char('*')))
            suffix.remove(0, 1);
        if (suffix.endsWith(QLatin1Char('.')) && !host.endsWith(QLatin1Char('.')))
            suffix.chop(1);
        if (!suffix.startsWith(QLatin1Char('.')))
            suffix.prepend(QLatin1Char('.'));
        if (dottedHost.endsWith(suffix))
            return true;
    }
    return false;
}

// Qt 5.15 asked no proxy for these: "localhost", any name that begins with "localhost.", and the
// loopback addresses, IPv4-mapped ones included. QUrl has already written an IPv4 address as
// four decimal numbers (127.1 and 0x7f.1 become 127.0.0.1) and an IPv6 one in its shortest form.
bool isLoopback(const QString &host)
{
    if (host == QLatin1String("localhost") || host.startsWith(QLatin1String("localhost.")))
        return true;
    if (host == QLatin1String("::1"))
        return true;
    QString ipv4 = host;
    if (ipv4.startsWith(QLatin1String("::ffff:")))
        ipv4.remove(0, 7);
    const QStringList numbers = ipv4.split(QLatin1Char('.'));
    if (numbers.size() != 4 || numbers.first() != QLatin1String("127"))
        return false;
    for (const QString &number : numbers) {
        bool valid = false;
        if (number.size() > 3 || number.toUInt(&valid) > 255 || !valid)
            return false;
    }
    return true;
}

// A proxy setting as curl and wget read it: without a scheme ("proxy.lan:3128") it names an
// http proxy.
struct ProxySetting {
    QUrl named;
    // libcurl's scheme for it, and the port where the setting names none.
    QByteArray kind;
    int port = 0;
    // Why it cannot be used, or nothing.
    QByteArray unusable;
};

ProxySetting readProxySetting(const QByteArray &value)
{
    QString text = QString::fromLocal8Bit(value);
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("http://"));
    ProxySetting setting;
    setting.named = hostnames::readUrl(text);
    const QString scheme = setting.named.scheme();
    // A SOCKS proxy looks the host names up itself, as Qt let it for both of these.
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        setting.kind = "socks5h";
        setting.port = 1080;
    } else if (scheme.isEmpty() || scheme == QLatin1String("http")) {
        setting.kind = "http";
        setting.port = 8080;
    } else {
        setting.unusable =
            "its scheme, \"" + scheme.toUtf8() + "\", is none of http, socks5 and socks5h";
        return setting;
    }
    if (hostnames::hostOf(setting.named).isEmpty())
        setting.unusable = "it names no host";
    setting.port = setting.named.port(setting.port);
    return setting;
}

Proxy proxyFor(const QUrl &url)
{
    const bool https = url.scheme() == QLatin1String("https");
    const QString shownHost = hostnames::hostOf(url);
    if ((!https && url.scheme() != QLatin1String("http")) || isLoopback(shownHost)
        || bypassesProxy(shownHost))
        return {};
    QByteArray value = qgetenv(https ? "https_proxy" : "http_proxy");
    if (value.isEmpty())
        value = qgetenv("http_proxy");
    if (value.isEmpty())
        return {};
    // One that cannot be used was told at the start (HttpClient::proxyWarnings).
    const ProxySetting setting = readProxySetting(value);
    if (!setting.unusable.isEmpty())
        return {};
    const QUrl &named = setting.named;
    Proxy proxy;
    const QByteArray host = named.host(QUrl::FullyEncoded).toUtf8();
    proxy.address = setting.kind + "://" + (host.contains(':') ? '[' + host + ']' : host) + ':'
        + QByteArray::number(setting.port);
    proxy.userName = named.userName(QUrl::FullyDecoded).toUtf8();
    proxy.password = named.password(QUrl::FullyDecoded).toUtf8();
    proxy.shown = hostnames::hostOf(named) + QLatin1Char(':') + QString::number(setting.port);
    proxy.isHttp = setting.kind == "http";
    return proxy;
}

// Asks a proxy for a tunnel with the headers Qt sent in its CONNECT request but Host, which
// libcurl writes itself, as "host:port" (an IPv6 address in brackets) right after the request
// line. One given here would be dropped from every CONNECT after the handle's first request that
// had a Host of its own, and a proxy must refuse a CONNECT without one.
curl_slist *tunnelHeaders()
{
    curl_slist *headers = curl_slist_append(nullptr, "Proxy-Connection: keep-alive");
    return curl_slist_append(headers, userAgentHeader);
}

// Why a URL is not handed to libcurl at all, or nothing. The scheme and the host are those QUrl
// read: libcurl, left to itself, would read "localhost:8000/y" or "user:pw@host/x" as http URLs.
QByteArray refusalFor(const QUrl &url, HttpClient::Schemes schemes)
{
    const QString scheme = url.scheme();
    const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
    const bool file = scheme == QLatin1String("file") && schemes == HttpClient::Schemes::WebAndFile;
    // libcurl's own words for a scheme it will not use.
    if (!web && !file)
        return "Protocol \"" + scheme.toUtf8() + "\" not supported or disabled in libcurl";
    if (!url.isValid())
        return curl_easy_strerror(CURLE_URL_MALFORMAT);
    if (web && hostnames::hostOf(url).isEmpty())
        return "not requested: the URL has no host";
    return {};
}

// The absolute URL that a request through an http proxy names leaves out the "?" of an empty
// query ("http://a.test/x?" goes out as "GET http://a.test/x"), and so asks for another resource.
// For such a URL, the target libcurl would write with its "?" given back; nothing for any other.
// A request straight to the server names its path and query as they are.
QByteArray emptyQueryTarget(const QUrl &url, CURLU *parsed)
{
    if (!url.hasQuery() || !url.query(QUrl::FullyEncoded).isEmpty())
        return QByteArray();
    CURLU *copy = curl_url_dup(parsed);
    if (!copy)
        return QByteArray();
    char *text = nullptr;
    curl_url_set(copy, CURLUPART_USER, nullptr, 0);
    curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(copy, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_get(copy, CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT);
    const QByteArray target =
        text && !QByteArray(text).endsWith('?') ? QByteArray(text) + '?' : QByteArray();
    curl_free(text);
    curl_url_cleanup(copy);
    return target;
}

QByteArray tooLong(int urlSize)
{
    return "not sent: a URL of " + QByteArray::number(urlSize)
        + " bytes makes a request longer than libcurl sends (1 MiB)";
}

// The codings a body may carry in Content-Encoding and, before "chunked", in Transfer-Encoding:
// "gzip" (or "x-gzip", its old name) and "deflate", each applied any number of times up to
// maxCodings, in any order. Each is inflated as Qt 5.15 inflated a body: with a zlib or gzip
// wrapper or, failing that at the start, as raw deflate; the bytes after the end of a compressed
// stream are ignored, and a stream that stops short ends the body without an error.
class Inflater {
public:
    Inflater() { open(MAX_WBITS + 32); }
    ~Inflater() { close(); }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Returns false when what comes after wants no more or the data cannot be inflated (failure
    // says why).
    bool take(const char *data, std::size_t size, const HttpClient::BodySink &next)
    {
        if (size == 0 || ended)
            return true;
        if (seen < 2)
            magic.append(data, int(qMin<std::size_t>(size, 2 - seen)));
        seen += size;
        // The start is held until something comes out, to try it again as raw deflate. What
        // zlib read in the last round is let go only now.
        if (holding && (produced || rawTried || held.size() + qint64(size) > maxHeld)) {
            holding = false;
            held.clear();
        }
        if (!holding)
            return inflateFrom(data, size, next);
        held.append(data, int(size));
        return inflateFrom(held.constData() + held.size() - int(size), size, next);
    }

    const QByteArray &error() const { return failure; }

private:
    // More than the first read from the network, which must be held whole.
    static constexpr qint64 maxHeld = 1024 * 1024;

    void open(int windowBits)
    {
        close();
        stream = {};
        if (inflateInit2(&stream, windowBits) != Z_OK) {
            failure = "Error while processing content unencoding: cannot start zlib";
            return;
        }
        opened = true;
    }

    void close()
    {
        if (opened)
            inflateEnd(&stream);
        opened = false;
    }

    // zlib finds a stream's trailer wrong only once all its data came out whole; the message
    // names the check that failed, in the wrapper the stream came in.
    QByteArray trailerFault(const QByteArray &fault) const
    {
        const bool gzipWrapped = magic == "\x1f\x8b";
        if (fault == "incorrect length check")
            return fault + " (the length in the gzip trailer does not match the data)";
        if (fault == "incorrect data check")
            return fault
                + (gzipWrapped ? " (the CRC-32 in the gzip trailer does not match the data)"
                               : " (the Adler-32 in the zlib trailer does not match the data)");
        return QByteArray();
    }

    bool inflateFrom(const char *data, std::size_t size, const HttpClient::BodySink &next)
    {
        if (!opened)
            return false;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        stream.avail_in = uInt(size);
        for (;;) {
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = uInt(out.size());
            const int status = inflate(&stream, Z_NO_FLUSH);
            const std::size_t made = out.size() - stream.avail_out;
            const bool corrupt = status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END;
            const QByteArray trailer =
                corrupt && !rawTried ? trailerFault(QByteArray(stream.msg)) : QByteArray();
            if (corrupt && trailer.isEmpty() && holding && !produced && !rawTried) {
                rawTried = true;
                firstFault = stream.msg;
                open(-MAX_WBITS);
                if (!opened)
                    return false;
                stream.next_in = reinterpret_cast<Bytef *>(held.data());
                stream.avail_in = uInt(held.size());
                continue;
            }
            if (corrupt) {
                // Data that is raw deflate no more than it was wrapped is told by its first fault.
                const QByteArray fault =
                    rawTried && !produced ? firstFault : QByteArray(stream.msg);
                failure = "Error while processing content unencoding: "
                    + (!trailer.isEmpty()    ? trailer
                           : fault.isEmpty() ? QByteArray("invalid data")
                                             : fault);
                // A wrong trailer comes after all the data, which is passed on whole. Elsewhere
                // what came out of the block in which the data turned out corrupt is dropped, as
                // Qt dropped what it was reading then; a body that is no deflate gives nothing.
                if (!trailer.isEmpty() && made > 0)
                    next(out.data(), made);
                return false;
            }
            if (made > 0) {
                produced = true;
                if (!next(out.data(), made))
                    return false;
            }
            if (status == Z_STREAM_END) {
                close();
                ended = true;
                return true;
            }
            if (stream.avail_in == 0 || made == 0)
                return true;
        }
    }

    z_stream stream = {};
    bool opened = false;
    bool ended = false;
    bool rawTried = false;
    bool produced = false;
    bool holding = true;
    QByteArray held;
    // The first two bytes of the stream: 1F 8B for a gzip wrapper.
    QByteArray magic;
    std::size_t seen = 0;
    QByteArray firstFault;
    QByteArray failure;
    std::vector<char> out = std::vector<char>(64 * 1024);
};

// A body's codings, undone from the last applied to the first (each inflater takes gzip and
// deflate alike, so their order is never in doubt). A coding that cannot be undone
// ("br", "compress", a name no one knows) leaves the whole body as it came, and says so once.
class BodyDecoder {
public:
    void reset()
    {
        layers.clear();
        undecodable.clear();
        bodyBegan = false;
    }

    // The values of the response's Content-Encoding and Transfer-Encoding, as far as they were
    // given (null for none).
    void start(const QByteArray &contentEncoding, const QByteArray &transferEncoding)
    {
        reset();
        QList<QByteArray> codings;
        for (const QByteArray &coding : contentEncoding.split(','))
            codings.append(coding.trimmed().toLower());
        // "chunked" is undone by libcurl, as the last of the transfer codings.
        for (const QByteArray &coding : transferEncoding.split(',')) {
            const QByteArray name = coding.trimmed().toLower();
            if (name != "chunked")
                codings.append(name);
        }
        int applied = 0;
        for (const QByteArray &name : codings) {
            if (name.isEmpty() || name == "identity")
                continue;
            if (name != "gzip" && name != "x-gzip" && name != "deflate") {
                undecodable =
                    "the coding \"" + name + "\" is not decoded; the body was scanned as it came";
                return;
            }
            ++applied;
        }
        if (applied > maxCodings) {
            undecodable = QByteArray::number(applied) + " codings, more than the "
                + QByteArray::number(maxCodings)
                + " that are decoded; the body was scanned as it came";
            return;
        }
        for (int i = 0; i < applied; ++i)
            layers.push_back(std::make_unique<Inflater>());
    }

    // Returns false when the sink wants no more or the body cannot be decoded (error says why).
    bool take(const char *data, std::size_t size, const HttpClient::BodySink &sink)
    {
        if (size == 0)
            return true;
        bodyBegan = true;
        return passOn(0, data, size, sink);
    }

    // Why the body was cut short, or nothing.
    QByteArray error() const
    {
        for (const auto &layer : layers) {
            if (!layer->error().isEmpty())
                return layer->error();
        }
        return QByteArray();
    }
    // Why a body that came whole was scanned undecoded, or nothing.
    QByteArray notice() const { return bodyBegan ? undecodable : QByteArray(); }

private:
    // A server has no reason for more; each one holds a window and buffers of its own.
    static constexpr int maxCodings = 4;

    bool passOn(std::size_t layer, const char *data, std::size_t size,
                const HttpClient::BodySink &sink)
    {
        if (layer == layers.size())
            return sink(data, size);
        return layers[layer]->take(data, size, [&](const char *made, std::size_t count) {
            return passOn(layer + 1, made, count, sink);
        });
    }

    std::vector<std::unique_ptr<Inflater>> layers;
    QByteArray undecodable;
    bool bodyBegan = false;
};

// libcurl's global state is set up once, before the first handle.
void initializeLibcurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

struct HttpClient::Private {
    struct Transfer;
    // The notifiers libcurl asked for on one socket, and the transfer it last named for it.
    struct SocketWatch {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        Transfer *transfer = nullptr;
    };

    // One request and its own easy handle. Each transfer in flight has its own answer, decoder,
    // silence and resend; the connections, the name lookups, the cookies and the TLS sessions are
    // the client's, shared by all of them.
    struct Transfer {
        explicit Transfer(Private *client);
        ~Transfer();

        static std::size_t onBody(char *data, std::size_t size, std::size_t count, void *self);
        static std::size_t onHeader(char *data, std::size_t size, std::size_t count, void *self);
        static int onPrerequest(void *self, char *, char *, int, int);
        static curl_socket_t onOpenSocket(void *self, curlsocktype, curl_sockaddr *address);

        void start(const QUrl &url, Schemes schemes, BodySink body, FinishedHandler handler);
        void clearTransfer();
        void startTransfer();
        void failBeforeSending(const QByteArray &reason);
        void beginRequest();
        void forgetAnswer();
        bool awaitsAnswer() const { return requestOut && !answerBegan; }
        bool shouldResend(CURLcode code) const;
        void finish(CURLcode code);
        void takeHeaderLine(QByteArray line);
        QByteArray describe(CURLcode code);
        QByteArray faultOfWholeTransfer() const;

        Private *client;
        CURLM *multi = nullptr;
        CURL *easy = nullptr;
        CURLU *address = nullptr;
        curl_slist *connectHeaders = nullptr;
        // The idle cut's clock: started when the request goes out, again when the final response
        // head is complete, and again by each byte of body that decoding gives. Bytes of a head,
        // an interim response, a chunk's framing or compressed data that inflates to nothing
        // arrive without moving it.
        QElapsedTimer progressed;
        // Whether any byte came from the network since the request went out.
        bool anythingArrived = false;
        char errorText[CURL_ERROR_SIZE] = {};
        bool busy = false;
        // Whether the easy handle is in the multi handle, so that what it says belongs to this
        // request.
        bool added = false;
        // Held back by the client's gate: libcurl keeps what it read until the transfer resumes.
        bool paused = false;
        // Names the request under way, so that a failure passed through the event loop ends its
        // own and abort finds it.
        quint64 requestNumber = 0;
        int urlSize = 0;
        // Where the request stands in the transfer under way: sent, on a connection that an
        // earlier request had used, and whether anything of an answer has come back since.
        bool requestOut = false;
        bool answerBegan = false;
        bool sentOnKeptConnection = false;
        long connectsSoFar = 0;
        // libcurl was about to send the request again (stopped); whether this transfer is the
        // resend.
        bool resendWanted = false;
        bool resending = false;
        bool headEnded = false;
        // Whether the request is one over HTTP, whose answer must have a head.
        bool web = false;
        int responseStatus = 0;
        QByteArray contentEncoding;
        QByteArray transferEncoding;
        QByteArray reasonPhrase;
        QString proxyShown;
        BodyDecoder decoder;
        BodySink sink;
        // The sink as decoding feeds it: each piece of page is progress.
        BodySink decodedSink;
        FinishedHandler finished;
    };

    explicit Private(HttpClient *owner);
    ~Private();

    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *watch);
    static int onTimer(CURLM *, long milliseconds, void *self);

    Transfer *idleTransfer();
    Transfer *transferOf(quint64 request) const;
    void watch(CURL *easy, curl_socket_t socket, int what, SocketWatch *watched);
    void setWatched(SocketWatch *watched, QSocketNotifier *&notifier, curl_socket_t socket,
                    QSocketNotifier::Type type, bool wanted);
    void act(curl_socket_t socket, int events);
    void finishIfDone();
    void resumePaused();

    HttpClient *owner;
    CURLM *multi = nullptr;
    // Cookies and TLS sessions as one handle kept them, for every transfer.
    CURLSH *share = nullptr;
    curl_slist *requestHeaders = nullptr;
    QTimer timeout;
    // Transfers are kept once made: an idle one takes the next request.
    std::vector<std::unique_ptr<Transfer>> transfers;
    quint64 requestsStarted = 0;
    BodyGate gate;
};

HttpClient::Private::Private(HttpClient *client) : owner(client)
{
    initializeLibcurl();
    multi = curl_multi_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Private::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Private::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    timeout.setSingleShot(true);
    timeout.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timeout, &QTimer::timeout, owner, [this] { act(CURL_SOCKET_TIMEOUT, 0); });

    for (const char *header : fixedHeaders)
        requestHeaders = curl_slist_append(requestHeaders, header);
    requestHeaders = curl_slist_append(requestHeaders, acceptLanguageHeader().constData());
    requestHeaders = curl_slist_append(requestHeaders, userAgentHeader);
    for (const char *header : withheldHeaders)
        requestHeaders = curl_slist_append(requestHeaders, header);
}

HttpClient::Private::Transfer::Transfer(Private *owner) : client(owner), multi(owner->multi)
{
    easy = curl_easy_init();
    address = curl_url();
    decodedSink = [this](const char *data, std::size_t size) {
        progressed.start();
        return sink(data, size);
    };
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy, CURLOPT_SHARE, client->share);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, client->requestHeaders);
    // Qt 5 spoke HTTP/1.1 only, and offered no protocol in the TLS handshake (ALPN).
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
    // Bodies are decoded here (BodyDecoder), not by libcurl, which would stop at the first fault
    // and give nothing of a body whose trailer is wrong.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The proxy is chosen per request (proxyFor); libcurl's own reading of the environment, with
    // other rules, is switched off.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, proxyAuthentications);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Cookies as Qt's default jar kept them: in memory for the run, sent back by the rules of
    // domain and path; no file is read, and none is ever written. The jar is the share's, so a
    // cookie reaches every request sent after the answer that set it.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A name lookup that hangs must not hold the event loop when its request is ended (the idle
    // cut, a signal, the program's end): the lookup's thread is left to finish on its own.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
}

HttpClient::Private::Transfer::~Transfer()
{
    if (added)
        curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_url_cleanup(address);
    curl_slist_free_all(connectHeaders);
}

HttpClient::Private::~Private()
{
    transfers.clear();
    // Closes the connections kept alive; their notifiers go with the client.
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    curl_slist_free_all(requestHeaders);
}

HttpClient::Private::Transfer *HttpClient::Private::idleTransfer()
{
    for (const auto &transfer : transfers) {
        if (!transfer->busy)
            return transfer.get();
    }
    transfers.push_back(std::make_unique<Transfer>(this));
    return transfers.back().get();
}

HttpClient::Private::Transfer *HttpClient::Private::transferOf(quint64 request) const
{
    for (const auto &transfer : transfers) {
        if (transfer->busy && transfer->requestNumber == request)
            return transfer.get();
    }
    return nullptr;
}

int HttpClient::Private::onSocket(CURL *easy, curl_socket_t socket, int what, void *self,
                                  void *watch)
{
    static_cast<Private *>(self)->watch(easy, socket, what, static_cast<SocketWatch *>(watch));
    return 0;
}

int HttpClient::Private::onTimer(CURLM *, long milliseconds, void *self)
{
    QTimer &timeout = static_cast<Private *>(self)->timeout;
    // libcurl must not be called back from inside its own call: even "now" waits for the loop.
    if (milliseconds < 0)
        timeout.stop();
    else
        timeout.start(int(qMin<long>(milliseconds, INT_MAX)));
    return 0;
}

std::size_t HttpClient::Private::Transfer::onBody(char *data, std::size_t size, std::size_t count,
                                                  void *self)
{
    auto *client = static_cast<Transfer *>(self);
    // Held bodies have reached their bound: libcurl keeps these bytes and the socket rests.
    if (client->client->gate && !client->client->gate(client->requestNumber)) {
        client->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    client->answerBegan = true;
    // Any other count than the one given ends the transfer.
    return client->decoder.take(data, size * count, client->decodedSink) ? size * count : 0;
}

std::size_t HttpClient::Private::Transfer::onHeader(char *data, std::size_t size, std::size_t count,
                                                    void *self)
{
    auto *client = static_cast<Transfer *>(self);
    client->answerBegan = true;
    client->takeHeaderLine(QByteArray(data, int(size * count)));
    return size * count;
}

// Called before each request of a transfer: its first, and the one that a proxy's demand for
// credentials calls for. libcurl also sends a request again by itself where the connection kept
// alive that it went out on closed before any answer. That is stopped here, and in onOpenSocket
// before its connection is made, and done in shouldResend instead: libcurl could send it on
// another connection kept alive, and after five such resends in the life of a handle it fails
// the sixth request at once ("Connection died, tried 5 times before giving up"), though only
// one was made.
int HttpClient::Private::Transfer::onPrerequest(void *self, char *, char *, int, int)
{
    auto *client = static_cast<Transfer *>(self);
    if (client->awaitsAnswer()) {
        client->resendWanted = true;
        return CURL_PREREQFUNC_ABORT;
    }
    client->beginRequest();
    return CURL_PREREQFUNC_OK;
}

// A new connection while the request sent waits for its answer is one for libcurl's own resend:
// refused before it is made, so that a server never sees a connection that carries nothing.
curl_socket_t HttpClient::Private::Transfer::onOpenSocket(void *self, curlsocktype,
                                                          curl_sockaddr *address)
{
    auto *client = static_cast<Transfer *>(self);
    if (client->awaitsAnswer()) {
        client->resendWanted = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

void HttpClient::Private::Transfer::beginRequest()
{
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    sentOnKeptConnection = connects == connectsSoFar;
    connectsSoFar = connects;
    requestOut = true;
    forgetAnswer();
}

// Each answer is read afresh: a proxy's 407 comes before the page's own.
void HttpClient::Private::Transfer::forgetAnswer()
{
    answerBegan = false;
    headEnded = false;
    responseStatus = 0;
    contentEncoding.clear();
    transferEncoding.clear();
    reasonPhrase.clear();
    decoder.reset();
}

// A GET may be sent again where the connection it went out on was one kept alive from an earlier
// request and closed before any of the answer came (RFC 9110 9.2.2, RFC 9112 9.3.1): a server
// closes an idle connection when it likes, and the request may cross its close. Never on a new
// connection (a server that closes at once gets one request), never after part of an answer, and
// once only.
bool HttpClient::Private::Transfer::shouldResend(CURLcode code) const
{
    if (resending || !sentOnKeptConnection || answerBegan)
        return false;
    // libcurl would have sent it again (stopped above); or, its own count of resends used up, it
    // failed the request with what the connection did.
    return resendWanted || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR
        || code == CURLE_GOT_NOTHING;
}

void HttpClient::Private::Transfer::start(const QUrl &url, Schemes schemes, BodySink body,
                                          FinishedHandler handler)
{
    if (added)
        curl_multi_remove_handle(multi, easy);
    added = false;
    paused = false;
    requestNumber = ++client->requestsStarted;
    sink = std::move(body);
    finished = std::move(handler);
    busy = true;
    resending = false;
    proxyShown.clear();
    clearTransfer();
    const QByteArray refusal = refusalFor(url, schemes);
    if (!refusal.isEmpty()) {
        failBeforeSending(refusal);
        return;
    }
    // Fully encoded, as toEncoded always is; libcurl reads it with its scheme given, and guesses
    // nothing.
    const QByteArray encoded = url.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    urlSize = encoded.size();
    const CURLUcode parsed = curl_url_set(address, CURLUPART_URL, encoded.constData(), 0);
    if (parsed != CURLUE_OK) {
        failBeforeSending(urlSize >= longestRequestHead ? tooLong(urlSize)
                                                        : QByteArray(curl_url_strerror(parsed)));
        return;
    }
    curl_easy_setopt(easy, CURLOPT_CURLU, address);
    web = url.scheme() != QLatin1String("file");
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR,
                     schemes == Schemes::WebAndFile ? "http,https,file" : "http,https");
    const Proxy proxy = proxyFor(url);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.address.constData());
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME,
                     proxy.userName.isEmpty() ? nullptr : proxy.userName.constData());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD,
                     proxy.password.isEmpty() ? nullptr : proxy.password.constData());
    curl_slist_free_all(connectHeaders);
    // A plain request through an HTTP proxy carries these too, so they are for tunnels only.
    connectHeaders =
        proxy.isHttp && url.scheme() == QLatin1String("https") ? tunnelHeaders() : nullptr;
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, connectHeaders);
    const QByteArray target = proxy.isHttp && url.scheme() == QLatin1String("http")
        ? emptyQueryTarget(url, address)
        : QByteArray();
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.isEmpty() ? nullptr : target.constData());
    proxyShown = proxy.shown;
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 0L);
    startTransfer();
}

void HttpClient::Private::Transfer::clearTransfer()
{
    errorText[0] = '\0';
    requestOut = false;
    sentOnKeptConnection = false;
    connectsSoFar = 0;
    resendWanted = false;
    progressed.start();
    anythingArrived = false;
    forgetAnswer();
}

void HttpClient::Private::Transfer::startTransfer()
{
    const CURLMcode adding = curl_multi_add_handle(multi, easy);
    if (adding != CURLM_OK) {
        failBeforeSending(curl_multi_strerror(adding));
        return;
    }
    added = true;
    // Sent now rather than from the event loop, so that the server works on it while the page
    // before is scanned. What this much ends is taken up from the event loop, as always: the
    // handler never runs inside get().
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    client->timeout.start(0);
}

// Ends the request from the event loop, as a transfer's end would be, without libcurl.
void HttpClient::Private::Transfer::failBeforeSending(const QByteArray &reason)
{
    std::snprintf(errorText, sizeof errorText, "%s", reason.constData());
    const quint64 request = requestNumber;
    QTimer::singleShot(0, client->owner, [this, request] {
        if (busy && requestNumber == request)
            finish(CURLE_FAILED_INIT);
    });
}

// The handler runs last, when nothing of this request is left: it may start the next one.
void HttpClient::Private::Transfer::finish(CURLcode code)
{
    Result result;
    long status = 0;
    if (added)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.status = int(status);
    result.reasonPhrase = reasonPhrase;
    result.proxy = proxyShown;
    result.error = code != CURLE_OK ? describe(code) : faultOfWholeTransfer();
    const QByteArray notice = decoder.notice();
    if (!notice.isEmpty())
        result.error += (result.error.isEmpty() ? "" : "; ") + notice;
    if (added)
        curl_multi_remove_handle(multi, easy);
    added = false;
    busy = false;
    sink = nullptr;
    const FinishedHandler handler = std::move(finished);
    finished = nullptr;
    if (handler)
        handler(result);
}

// What libcurl takes for a transfer that went through but is none: it ends a response head cut
// by the server's close as if the answer were whole, with no body.
QByteArray HttpClient::Private::Transfer::faultOfWholeTransfer() const
{
    if (web && requestOut && !headEnded)
        return "Connection closed before the end of the response head";
    return QByteArray();
}

QByteArray HttpClient::Private::Transfer::describe(CURLcode code)
{
    if (!decoder.error().isEmpty())
        return decoder.error();
    QByteArray text(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    // libcurl says no more than "Out of memory" where a line is past its bounds: a request it
    // would not build, or a line of the answer it would not hold.
    if (code == CURLE_OUT_OF_MEMORY && errorText[0] == '\0') {
        long sent = 0;
        curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
        if (requestOut && sent == 0)
            text = tooLong(urlSize);
        else if (!headEnded)
            text = "Too large response header line: over " + QByteArray::number(longestHeadLine)
                + " bytes";
    }
    // Since 7.88 libcurl no longer tells a refused connection from an unreachable host.
    long systemError = 0;
    if (code == CURLE_COULDNT_CONNECT
        && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &systemError) == CURLE_OK && systemError)
        text += " (" + qt_error_string(int(systemError)).toUtf8() + ')';
    if (resending)
        text += sentAgain;
    return text;
}

// Header lines arrive whole, one at a time: each response's status line first, interim ones
// (1xx) before the final one, and trailers after the body.
void HttpClient::Private::Transfer::takeHeaderLine(QByteArray line)
{
    if (headEnded)
        return;
    if (line.endsWith('\n'))
        line.chop(line.endsWith("\r\n") ? 2 : 1);
    if (line.startsWith("HTTP/")) {
        // "HTTP/1.1 404 Not Found": libcurl has checked the version and the three digits.
        const int space = line.indexOf(' ');
        responseStatus = space < 0 ? 0 : line.mid(space + 1, 3).toInt();
        reasonPhrase = space < 0 ? QByteArray() : line.mid(space + 5);
        contentEncoding.clear();
        transferEncoding.clear();
        return;
    }
    if (line.isEmpty()) {
        if (responseStatus >= 200) {
            headEnded = true;
            progressed.start();
            decoder.start(contentEncoding, transferEncoding);
        }
        return;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return;
    const QByteArray name = line.left(colon).trimmed().toLower();
    QByteArray *codings = name == "content-encoding" ? &contentEncoding
        : name == "transfer-encoding"                ? &transferEncoding
                                                     : nullptr;
    if (codings) {
        // Repeated fields count as one, joined as Qt joined them.
        const QByteArray value = line.mid(colon + 1).trimmed();
        *codings = codings->isNull() ? value : *codings + ", " + value;
    }
}

void HttpClient::Private::watch(CURL *easy, curl_socket_t socket, int what, SocketWatch *watched)
{
    if (what == CURL_POLL_REMOVE) {
        if (watched) {
            setWatched(watched, watched->read, socket, QSocketNotifier::Read, false);
            setWatched(watched, watched->write, socket, QSocketNotifier::Write, false);
            // Deleted from the event loop: this may run inside one of their own signals.
            for (QSocketNotifier *notifier : {watched->read, watched->write}) {
                if (notifier)
                    notifier->deleteLater();
            }
            delete watched;
        }
        return;
    }
    if (!watched) {
        watched = new SocketWatch;
        curl_multi_assign(multi, socket, watched);
    }
    // A connection kept alive passes from one transfer to the next: what arrives on the socket
    // is for the one that uses it now.
    char *transfer = nullptr;
    if (easy && curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer) == CURLE_OK)
        watched->transfer = reinterpret_cast<Transfer *>(transfer);
    setWatched(watched, watched->read, socket, QSocketNotifier::Read, what & CURL_POLL_IN);
    setWatched(watched, watched->write, socket, QSocketNotifier::Write, what & CURL_POLL_OUT);
}

void HttpClient::Private::setWatched(SocketWatch *watched, QSocketNotifier *&notifier,
                                     curl_socket_t socket, QSocketNotifier::Type type, bool wanted)
{
    if (!notifier) {
        if (!wanted)
            return;
        notifier = new QSocketNotifier(qintptr(socket), type, owner);
        const bool reading = type == QSocketNotifier::Read;
        QObject::connect(notifier, &QSocketNotifier::activated, owner,
                         [this, watched, socket, reading] {
                             if (reading && watched->transfer)
                                 watched->transfer->anythingArrived = true;
                             act(socket, reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
                         });
    }
    notifier->setEnabled(wanted);
}

void HttpClient::Private::act(curl_socket_t socket, int events)
{
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    finishIfDone();
}

void HttpClient::Private::finishIfDone()
{
    int left = 0;
    // A finished handler may start requests or end others; libcurl drops the messages of a
    // handle taken out of the multi handle, so each message read is one still to be taken up.
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        char *named = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &named);
        auto *transfer = reinterpret_cast<Transfer *>(named);
        if (!transfer || !transfer->busy || !transfer->added)
            continue;
        const CURLcode code = message->data.result;
        if (!transfer->shouldResend(code)) {
            transfer->finish(code);
            continue;
        }
        curl_multi_remove_handle(multi, transfer->easy);
        transfer->added = false;
        transfer->resending = true;
        // Not another connection kept alive either: it may have closed as well.
        curl_easy_setopt(transfer->easy, CURLOPT_FRESH_CONNECT, 1L);
        transfer->clearTransfer();
        transfer->startTransfer();
    }
}

// The page the crawl waits for has been taken, or room was made: what was held back goes on.
void HttpClient::Private::resumePaused()
{
    for (const auto &transfer : transfers) {
        if (!transfer->busy || !transfer->paused)
            continue;
        transfer->paused = false;
        // The wait for silence begins again: the rest was the program's, not the server's.
        transfer->progressed.start();
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    timeout.start(0);
}

HttpClient::HttpClient(QObject *parent) : QObject(parent), d(std::make_unique<Private>(this)) { }

HttpClient::~HttpClient() = default;

quint64 HttpClient::get(const QUrl &url, Schemes schemes, BodySink body, FinishedHandler finished)
{
    Private::Transfer *transfer = d->idleTransfer();
    transfer->start(url, schemes, std::move(body), std::move(finished));
    return transfer->requestNumber;
}

void HttpClient::abort(quint64 request)
{
    Private::Transfer *transfer = d->transferOf(request);
    if (!transfer)
        return;
    std::snprintf(transfer->errorText, sizeof transfer->errorText, "%s", stoppedHere);
    transfer->finish(CURLE_ABORTED_BY_CALLBACK);
}

void HttpClient::abortAll()
{
    // Oldest first, as they were started; a finished handler may start no new one meanwhile.
    std::vector<quint64> requests;
    for (const auto &transfer : d->transfers) {
        if (transfer->busy)
            requests.push_back(transfer->requestNumber);
    }
    std::sort(requests.begin(), requests.end());
    for (const quint64 request : requests)
        abort(request);
}

bool HttpClient::isBusy() const
{
    return inFlight() > 0;
}

int HttpClient::inFlight() const
{
    int count = 0;
    for (const auto &transfer : d->transfers)
        count += transfer->busy ? 1 : 0;
    return count;
}

bool HttpClient::isBusy(quint64 request) const
{
    return d->transferOf(request) != nullptr;
}

qint64 HttpClient::millisecondsWithoutProgress(quint64 request) const
{
    const Private::Transfer *transfer = d->transferOf(request);
    return transfer ? transfer->progressed.elapsed() : 0;
}

HttpClient::Progress HttpClient::progress(quint64 request) const
{
    const Private::Transfer *transfer = d->transferOf(request);
    if (!transfer)
        return Progress::Nothing;
    if (transfer->headEnded)
        return Progress::Head;
    return transfer->anythingArrived ? Progress::PartOfHead : Progress::Nothing;
}

// The value is not shown: it may hold a password.
QStringList HttpClient::proxyWarnings()
{
    QStringList warnings;
    for (const char *variable : {"http_proxy", "https_proxy"}) {
        const QByteArray value = qgetenv(variable);
        if (value.isEmpty())
            continue;
        const QByteArray unusable = readProxySetting(value).unusable;
        if (!unusable.isEmpty())
            warnings.append(QStringLiteral("Warning: the proxy in %1 cannot be used (%2); the "
                                           "requests it is for go without a proxy.")
                                .arg(QLatin1String(variable), QString::fromUtf8(unusable)));
    }
    return warnings;
}

void HttpClient::setBodyGate(BodyGate gate)
{
    d->gate = std::move(gate);
}

void HttpClient::resumePaused()
{
    d->resumePaused();
}
