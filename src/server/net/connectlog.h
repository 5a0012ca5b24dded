// Keeps the log readable when an address opens connections that never log in (a port
// scanner, a script looping on connect and close) or that are turned away because the
// address already has as many logging in as it may: the first few of each address in a
// window of time are logged as usual, one line each; beyond them, such connections are only
// counted, and one line a window says how many there were. A connection that logs in is
// always logged whole. Addresses are counted by addressKey() (an IPv6 client by its /64).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>

namespace server {

class ConnectLog
{
public:
    explicit ConnectLog(int loggedPerWindow) : m_loggedPerWindow(loggedPerWindow) { }

    // A new connection from `address`: whether its connect line is logged now.
    bool logConnect(const QHostAddress &address);
    // A connection that was not logged ended without logging in.
    void countUnlogged(const QHostAddress &address);
    // A connection from `address` was turned away: whether its line is logged now; when not,
    // it is counted.
    bool logTurnedAway(const QHostAddress &address);
    // The lines that sum up the window that ends, one an address for each kind; a new window
    // begins.
    QList<QByteArray> endWindow();

private:
    struct Counts
    {
        int connects = 0;
        int unlogged = 0;
        int turnedAway = 0;
        int turnedAwayUnlogged = 0;
    };

    int m_loggedPerWindow;
    QHash<QHostAddress, Counts> m_counts;
};

// An address as the log names what it is counted by: "192.0.2.1", "2001:db8:0:1::/64".
QByteArray addressKeyText(const QHostAddress &address);

} // namespace server
