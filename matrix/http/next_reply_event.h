#pragma once

#include <QNetworkReply>
#include <QObject>

#include <coroutine>

namespace matrix::detail {

// Awaits whatever the reply reports next (headers, data, end). A reply fires several signals in a
// row; QCoro's signal awaiter queues one call per emission and the later ones would reach an awaiter
// that is already gone, so this one resumes directly, once, after cutting all three connections.
class NextReplyEvent {
public:
    explicit NextReplyEvent(QNetworkReply* reply) : reply_(reply) {}
    // Copies are only made before suspension (QCoro's await_transform takes awaiters by value),
    // while no connection exists yet.
    NextReplyEvent(const NextReplyEvent& other) : reply_(other.reply_) {}
    NextReplyEvent& operator=(const NextReplyEvent&) = delete;
    ~NextReplyEvent() { disconnect_(); }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        waiting_ = waiting;
        auto fire = [this] {
            disconnect_();
            std::exchange(waiting_, nullptr).resume();
        };
        connections_[0] = QObject::connect(reply_, &QNetworkReply::metaDataChanged, reply_, fire);
        connections_[1] = QObject::connect(reply_, &QNetworkReply::readyRead, reply_, fire);
        connections_[2] = QObject::connect(reply_, &QNetworkReply::finished, reply_, fire);
        connections_[3] = QObject::connect(reply_, &QObject::destroyed, fire);
    }
    void await_resume() const noexcept {}

private:
    void disconnect_()
    {
        for (QMetaObject::Connection& connection : connections_)
            QObject::disconnect(connection);
    }

    QNetworkReply* reply_;
    std::coroutine_handle<> waiting_;
    QMetaObject::Connection connections_[4];
};

} // namespace matrix::detail
