// Work that may block (the disk's flushes and renames, a lock another server holds) done on
// a small pool of threads instead of the event loop, so that every other connection is
// answered meanwhile. Its result comes back on the thread that owns this object, to the
// requester, should the requester still be there; the work itself runs to its end either
// way, and whatever it needs is its own (copies, or shared pointers), never the requester's.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

#include <functional>
#include <memory>

namespace server {

class BackgroundWork final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BackgroundWork)

public:
    explicit BackgroundWork(int threads, QObject *parent = nullptr) : QObject(parent)
    {
        m_pool.setMaxThreadCount(threads);
    }
    // Waits for the work under way; results that come after are dropped.
    ~BackgroundWork() override { m_pool.waitForDone(); }

    template<typename T>
    void run(QObject *requester, std::function<T()> work, std::function<void(T)> done)
    {
        auto promise = std::make_shared<QPromise<T>>();
        auto *watcher = new QFutureWatcher<T>(this);
        connect(watcher, &QFutureWatcherBase::finished, this,
                [watcher, requester = QPointer<QObject>(requester), done = std::move(done)] {
                    watcher->deleteLater();
                    if (requester && watcher->future().resultCount() > 0)
                        done(watcher->future().result());
                });
        watcher->setFuture(promise->future());
        promise->start();
        m_pool.start([promise, work = std::move(work)] {
            promise->addResult(work());
            promise->finish();
        });
    }

    // Whether work is under way or waiting: for tests.
    bool idle() const { return m_pool.activeThreadCount() == 0; }

private:
    QThreadPool m_pool;
};

} // namespace server
