#ifndef FETCHER_H
#define FETCHER_H

#include "httpclient.h"
#include "schedule.h"

#include <QByteArray>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>

// One step of the road, from the moment the schedule settles it until the handler is done with
// it; a page carries its request and, once it arrived, its answer.
struct RoadPage {
    enum class State {
        // Settled, not requested yet (and never, for a step that is not a page).
        Settled,
        // Its request is out.
        InFlight,
        // Its request ended; the page waits for the pages before it.
        Arrived,
        // The handler took it up: it is being scanned and written.
        Taken,
    };
    Schedule::Step step;
    bool startPage = false;
    State state = State::Settled;
    // Names the step within the road; the client's number for its request, 0 where none went
    // out.
    quint64 serial = 0;
    quint64 request = 0;
    QByteArray body;
    // How much of the body counts against the bound on bodies held, until the handler is done.
    qint64 held = 0;
    HttpClient::Result result;
    // Why the program itself ended the request (silence, the cut, a refused scheme).
    QString endedBecause;
};

// Up to N requests in flight through the one client, in the order of the schedule: a request
// goes out only for a settled page, and the answers are parked in their place until the handler
// reaches them. Bodies held at once (arriving and waiting) stay within a bound: past it no new
// request is sent, and every transfer but the one for the next page to handle is held where it
// is until the handler has made room.
class Fetcher {
public:
    // Bodies held at once, all pages together, unless told otherwise.
    static constexpr qint64 defaultHeldBound = qint64(512) * 1024 * 1024;
    // Inflated bodies would otherwise have no bound; a hostile page must not exhaust memory. The
    // cut counts the bytes after decoding.
    static constexpr int maxBodySize = 256 * 1024 * 1024;

    Fetcher(HttpClient &client, Schedule &schedule);

    void setParallel(int requests) { parallel = requests; }
    void setIdleSeconds(int seconds) { idleSeconds = seconds; }
    void setHeldBound(qint64 bytes) { heldBound = bytes; }
    // Called whenever a request of the road has ended, with its page.
    void onArrival(std::function<void(RoadPage &)> arrived) { arrival = std::move(arrived); }
    int parallelRequests() const { return parallel; }

    void requestStartPage(const QString &url);
    // Takes settled steps from the schedule and sends their requests, as far as the bounds let.
    void fill();
    // The step the handler takes up next, or null while the schedule has none settled.
    RoadPage *front();
    void take(RoadPage &page);
    // The handler is done with the front step.
    void pop();
    // No request is sent from now on, and those in flight are aborted, in order.
    void stop();
    // Requests sent whose pages were not taken up yet.
    int waiting() const;
    // The bytes of bodies held now, arriving and waiting, the page in hand's included.
    qint64 heldBytes() const { return held; }

    // Why a request is not sent at all, or nothing.
    static QString notSentBecause(const QUrl &address, bool startPage);

private:
    void request(RoadPage &page);
    RoadPage *pageOf(quint64 serial);
    RoadPage *awaited();
    bool takeBodyChunk(quint64 serial, const char *data, std::size_t size);
    bool mayReceive(quint64 request);
    bool mayRequest(const RoadPage &page) const;
    void arrive(quint64 serial, const HttpClient::Result &result);
    void watchForSilence();
    void checkSilence();

    HttpClient &client;
    Schedule &schedule;
    std::deque<RoadPage> road;
    int parallel = 1;
    int idleSeconds = 60;
    qint64 heldBound = defaultHeldBound;
    qint64 held = 0;
    quint64 serials = 0;
    bool stopped = false;
    bool heldBack = false;
    std::function<void(RoadPage &)> arrival;
    QTimer silence;
};

#endif // FETCHER_H
