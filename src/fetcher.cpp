#include "fetcher.h"

#include "hostnames.h"
#include "interruption.h"

#include <QFile>
#include <QUrl>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// An FTP transfer can stall for good (a proxy that refuses or drops the tunnel, a port that
// closes at once), and every run must end.
bool stallsForGood(const QUrl &url)
{
    return url.scheme() == QLatin1String("ftp");
}

// A local file is read whole, at once, on the window's thread, so only a regular file is: a
// pipe could hold that read for ever, past every signal, and a device never end it.
bool isUnboundedFile(const QUrl &url)
{
#ifdef Q_OS_UNIX
    if (!url.isLocalFile())
        return false;
    struct stat status = {};
    return ::stat(QFile::encodeName(url.toLocalFile()).constData(), &status) == 0
        && !S_ISREG(status.st_mode);
#else
    Q_UNUSED(url);
    return false;
#endif
}

} // namespace

Fetcher::Fetcher(HttpClient &httpClient, Schedule &steps) : client(httpClient), schedule(steps)
{
    silence.setSingleShot(true);
    QObject::connect(&silence, &QTimer::timeout, [this] { checkSilence(); });
    client.setBodyGate([this](quint64 request) { return mayReceive(request); });
}

QString Fetcher::notSentBecause(const QUrl &address, bool startPage)
{
    if (address.scheme().isEmpty())
        return QStringLiteral("not requested: the URL has no scheme");
    if (stallsForGood(address))
        return QStringLiteral("not requested: FTP transfers can stall for good");
    if (startPage && isUnboundedFile(address))
        return QStringLiteral("not requested: not a regular file");
    return QString();
}

void Fetcher::requestStartPage(const QString &url)
{
    RoadPage page;
    page.step = {Schedule::Step::Page, url, 0, 0};
    page.startPage = true;
    page.serial = ++serials;
    road.push_back(page);
    request(road.back());
}

int Fetcher::waiting() const
{
    int count = 0;
    for (const RoadPage &page : road)
        count += page.state == RoadPage::State::InFlight || page.state == RoadPage::State::Arrived;
    return count;
}

// One at a time, the road keeps to the level the handler is in: the first page of the next
// level goes out once the handler has begun it, as it always did.
bool Fetcher::mayRequest(const RoadPage &page) const
{
    if (parallel > 1)
        return true;
    for (const RoadPage &before : road) {
        if (&before == &page)
            return true;
        if (before.step.kind == Schedule::Step::LevelBegins)
            return false;
    }
    return true;
}

void Fetcher::fill()
{
    // Once a signal came, the run ends from the event loop: nothing more goes out.
    while (!stopped && !terminationSignal()) {
        RoadPage *next = nullptr;
        for (RoadPage &page : road) {
            if (page.state == RoadPage::State::Settled && page.step.kind == Schedule::Step::Page) {
                next = &page;
                break;
            }
        }
        if (!next) {
            const std::optional<Schedule::Step> step = schedule.next();
            if (!step)
                return;
            RoadPage page;
            page.step = *step;
            page.serial = ++serials;
            road.push_back(page);
            continue;
        }
        // The page the handler comes to next always goes out; the ones after it within the
        // bounds.
        const bool first = next == &road.front();
        if (!first && (waiting() >= parallel || held >= heldBound || !mayRequest(*next)))
            return;
        request(*next);
    }
}

RoadPage *Fetcher::front()
{
    if (road.empty())
        fill();
    return road.empty() ? nullptr : &road.front();
}

void Fetcher::take(RoadPage &page)
{
    page.state = RoadPage::State::Taken;
}

void Fetcher::pop()
{
    if (road.empty())
        return;
    held -= road.front().held;
    road.pop_front();
    if (heldBack && held < heldBound) {
        heldBack = false;
        client.resumePaused();
    }
}

void Fetcher::stop()
{
    stopped = true;
    silence.stop();
    client.abortAll();
}

RoadPage *Fetcher::pageOf(quint64 serial)
{
    for (RoadPage &page : road) {
        if (page.serial == serial)
            return &page;
    }
    return nullptr;
}

// The first page of the road that the handler has not taken up: the one it waits for.
RoadPage *Fetcher::awaited()
{
    for (RoadPage &page : road) {
        if (page.step.kind == Schedule::Step::Page && page.state != RoadPage::State::Taken)
            return &page;
    }
    return nullptr;
}

void Fetcher::request(RoadPage &page)
{
    page.state = RoadPage::State::InFlight;
    const QUrl address = hostnames::readUrl(page.step.url);
    page.endedBecause = notSentBecause(address, page.startPage);
    const quint64 serial = page.serial;
    if (!page.endedBecause.isEmpty()) {
        // Handled as a failed request with an empty body, from the event loop as a request's end
        // would be.
        QTimer::singleShot(0, &silence, [this, serial] { arrive(serial, HttpClient::Result()); });
        return;
    }
    // Only the start URL may name a local file.
    const HttpClient::Schemes schemes =
        page.startPage ? HttpClient::Schemes::WebAndFile : HttpClient::Schemes::Web;
    page.request = client.get(
        address, schemes,
        [this, serial](const char *data, std::size_t size) {
            return takeBodyChunk(serial, data, size);
        },
        [this, serial](const HttpClient::Result &result) { arrive(serial, result); });
    watchForSilence();
}

// The body grows in place as it arrives; the scan then shares that block, so a body is never
// held twice. Returns false once the body was cut, which ends the request.
bool Fetcher::takeBodyChunk(quint64 serial, const char *data, std::size_t size)
{
    RoadPage *page = pageOf(serial);
    if (!page)
        return false;
    QByteArray &body = page->body;
    const int before = body.size();
    const int room = maxBodySize + 1 - body.size();
    body.append(data, int(qMin(size, std::size_t(room))));
    const bool cut = body.size() > maxBodySize;
    if (cut) {
        body.truncate(maxBodySize);
        page->endedBecause = QStringLiteral("body cut at %1 MiB").arg(maxBodySize / (1024 * 1024));
    }
    page->held += body.size() - before;
    held += body.size() - before;
    return !cut;
}

bool Fetcher::mayReceive(quint64 request)
{
    if (held < heldBound)
        return true;
    const RoadPage *next = awaited();
    if (next && next->request == request)
        return true;
    heldBack = true;
    return false;
}

void Fetcher::arrive(quint64 serial, const HttpClient::Result &result)
{
    RoadPage *page = pageOf(serial);
    if (!page || page->state != RoadPage::State::InFlight)
        return;
    page->result = result;
    page->state = RoadPage::State::Arrived;
    if (arrival)
        arrival(*page);
}

void Fetcher::watchForSilence()
{
    if (!silence.isActive())
        silence.start(idleSeconds * 1000);
}

// The timer runs while requests are out and fires when the oldest of them may have gone silent;
// one whose page made progress since waits again from there.
void Fetcher::checkSilence()
{
    const qint64 wait = qint64(idleSeconds) * 1000;
    qint64 soonest = wait;
    std::vector<quint64> silent;
    for (RoadPage &page : road) {
        if (page.state != RoadPage::State::InFlight || page.request == 0
            || !client.isBusy(page.request))
            continue;
        const qint64 quiet = client.millisecondsWithoutProgress(page.request);
        // A transfer held back by the bound waits for the program, not for the server.
        if (heldBack && &page != awaited()) {
            continue;
        }
        if (quiet < wait) {
            soonest = qMin(soonest, wait - quiet);
            continue;
        }
        page.endedBecause = client.progress(page.request) == HttpClient::Progress::PartOfHead
            ? QStringLiteral("no complete response head after %1 s").arg(idleSeconds)
            : QStringLiteral("aborted after %1 s without data").arg(idleSeconds);
        silent.push_back(page.request);
    }
    if (client.isBusy())
        silence.start(int(soonest));
    // Aborting ends the request, so its page is handled on what arrived until now.
    for (const quint64 request : silent)
        client.abort(request);
}
