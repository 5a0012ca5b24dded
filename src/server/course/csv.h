// Comma-separated values, read and written as spreadsheets exchange them (RFC 4180):
//
//   file    = [BOM] record *( line-end record ) [line-end]
//   record  = field *( "," field )
//   field   = quoted / plain
//   quoted  = DQUOTE *( any byte except DQUOTE / 2DQUOTE ) DQUOTE   may hold commas and line ends
//   plain   = *( any byte except "," DQUOTE CR LF )
//   line-end = CR LF / LF
//
// A line with nothing on it is no record: spreadsheets leave one at the end. The UTF-8 byte
// order mark that some of them write first is dropped.
#pragma once

#include "server/common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace server::csv {

struct Record
{
    int line = 0; // where the record begins, from 1
    QList<QByteArray> fields;
};

// Fails naming the line of a quote that is never closed or stands where it may not.
Result<QList<Record>> parse(QByteArrayView text);

// One record with its line end; fields are quoted only where they must be.
QByteArray line(const QList<QByteArray> &fields);

// line() of wire::spreadsheetCell() of each field, for files made to be opened in a spreadsheet.
// They are not read back as they were: a reader gets the "'" too.
QByteArray spreadsheetLine(const QList<QByteArray> &fields);

} // namespace server::csv
