#ifndef HOSTNAMES_H
#define HOSTNAMES_H

#include <QString>
#include <QUrl>

// Host names as the program has always read them: as Qt 5's QUrl does, by IDNA 2003 (RFC 3490),
// that is nameprep (RFC 3491) on Unicode 3.2 and the letters, digits and hyphens of STD 3, with
// "_" allowed too. Qt 6 reads them by UTS #46 instead: it requests other hosts for some names
// (faß.de is xn--fa-hia.de there and fass.de here), takes names that Qt 5 refused (an emoji, a
// label that mixes right-to-left and left-to-right letters, a label of bad Punycode) and shows
// some labels otherwise. Tested by tst_hostnames.
namespace hostnames {

// The ASCII form of a host name ("café.com" is "xn--caf-dma.com"), as QUrl::toAce() gave it with
// Qt 5; empty where the name is no host name.
QString toAscii(const QString &domain);

// How Qt 5's QUrl::host() shows a host name given in its ASCII form: under a top-level domain of
// QUrl::idnWhitelist(), whose registries keep look-alike names apart, a label in the Unicode it
// stands for; elsewhere in ASCII.
QString shown(const QString &asciiDomain);

// A URL's text read as Qt 5's QUrl reads it in its tolerant mode, with the Qt this is built with.
QUrl readAsQt5(const QString &text);

// A URL's text read as the program reads every URL: readAsQt5() with Qt 6, QUrl itself with Qt 5.
QUrl readUrl(const QString &text);

// The host of a URL that readUrl() read, as Qt 5's QUrl::host() shows it.
QString hostOf(const QUrl &url);

} // namespace hostnames

#endif // HOSTNAMES_H
