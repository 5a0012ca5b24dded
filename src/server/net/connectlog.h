// Keeps the log readable when an address opens connections that never log in (a port
// scanner, a script looping on connect and close): the first few of each address in a
// window of time are logged as usual, connect and close; beyond them, such connections are
// only counted, and one line a window says how many there were. A connection that logs in
// is always logged whole.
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
    void countUnlogged(const QHostAddress &address) { ++m_unlogged[address]; }
    // The lines that sum up the window that ends, one an address; a new window begins.
    QList<QByteArray> endWindow();

private:
    int m_loggedPerWindow;
    QHash<QHostAddress, int> m_connects;
    QHash<QHostAddress, int> m_unlogged;
};

} // namespace server
