// Collecting a class's hand-ins for grading: every student's current files are copied out
// of the storage root into OUT, laid out so that no name a student or a users file chooses
// can meet another (user and file names never begin with '.' nor hold '/', see namecheck.h,
// and they only ever stand below files/ and history/):
//
//   OUT/manifest.csv                       one line per file copied, below
//   OUT/missing.csv                        with a users file: "user,full name" of each student
//                                          it enrols in the class who has no file there now
//   OUT/files/<user>/<file>                each student's current files
//   OUT/history/<user>/<file>/<time>       with --all-versions, each earlier version kept
//                                          (versions.h), <time> as the history names it
//   OUT/team-files/<team>/<file>           each team's current files, once for all members
//   OUT/team-history/<team>/<file>/<time>  and the earlier versions of a team's files
//
// manifest.csv has a header and one line per file copied:
//
//   user,full name,file,size,byte sum,handed in,late,copy,sha256,team,members,late days
//
// "file" is the name it was handed in under; "byte sum" is the protocol's: all bytes added
// modulo 65536, as the client shows it; "handed in" is ISO 8601 local time with its offset;
// "late" is yes or no, as the server decided when it took the file (versions.h): what counts
// is the deadline in force then, whatever the classes file says now, but that a classes file
// given to collect forgives a version it puts before the student's closing time (an
// extension granted after the hand-in, a closing time moved); "copy" is where the copy is,
// relative to OUT; "sha256" is the SHA-256 of the copy, in lower-case hexadecimal, which the
// server logged when it stored the file and the client wrote into the student's receipt.
// The full name is empty when no users file is given or the user is no longer in it. A
// team's line has no user nor full name but its "team", and "members" the user names the
// classes file gives it, blank-separated (none without a classes file, or for a team it no
// longer names, whose files are collected all the same); "late days" is how many late days
// the student or team has spent on the class, given a classes file that gives the class
// any. Readers that go by position find the columns of earlier versions where they were.
// Both CSV files are written for spreadsheets (csv::spreadsheetLine()): a cell that begins
// like a formula is made text. A member of a team with files is not missing.
//
// What is collected is private: folders 0700 and files 0600, or, given a group, the group's
// with 0750 and 0640. No symbolic link is followed: OUT must not be one, everything in it is
// made new, and the root is read as the server reads it (folders.h). A file that cannot be
// read, and a student's folder that is a link, are reported and left out; the rest is
// collected.
#pragma once

#include "server/accounts/accounts.h"
#include "server/course/classesfile.h"
#include "server/common/result.h"
#include "server/storage/storage.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace server {

struct CollectOptions
{
    bool allVersions = false;
    std::optional<uint> group; // the group the copies are given to
    const ClassesFile *classes = nullptr; // the times that forgive lateness, when given
};

struct CollectSummary
{
    int students = 0; // with at least one current file
    int teams = 0;    // the same
    int files = 0;    // copied, earlier versions included
    QList<QByteArray> missing; // enrolled by the users file, with no current file
    QStringList problems;      // what could not be collected, each with its reason
};

// OUT, made when missing (the folders above it too) or taken when it is an empty folder, and
// given the mode and group of the output. Refused, with nothing made: OUT that is a symbolic
// link, is not an empty folder, or lies inside the storage root (where a student could see
// it).
Result<Fd> openCollectFolder(const QString &out, const Storage &storage, std::optional<uint> group);

// Collects `className` into the open folder `out` (openCollectFolder()). `accounts` may be
// null. Fails only when nothing could be collected at all, or the manifest not be written.
Result<CollectSummary> collectClass(const Storage &storage, const Accounts *accounts, QByteArrayView className,
                                    int out, const CollectOptions &options);

} // namespace server
