// The adapter configuration file velora_config.txt: one line per single link
// (a device name), then one per dual link (two names joined by ";").
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The folder Qt names as the writable runtime location; on Windows this is
// the user's home folder, written with forward slashes.
QString runtimeLocation();
// The path the wizard writes: the runtime location, then "..", "Public",
// "Documents", "Lumetra", "Drevo2" and the file name, each after "\".
QString configFilePath();
// The fixed path the wizard reads back (the one the producer reads).
QString configReadPath();

// The lines of the file at the read path. A missing file gives no lines; a
// file that exists but cannot be read sets *unreadable (when given).
QList<QByteArray> readConfigLines(bool* unreadable = nullptr);
// Each line split at ";" without empty parts; lines without a part dropped.
QList<QStringList> loadConfigEntries(bool* unreadable = nullptr);
bool hasConfigEntries();

// The file's content for the given links: single links first.
QByteArray configContent(const QStringList& singleLinks, const QStringList& dualLinks);
// Writes content into a temporary file beside path and renames it over the
// old file, so a failed write leaves the old configuration in place.
bool writeConfigFile(const QString& path, const QByteArray& content);

// The host file that stands for a Windows path ("\" or "/", ".." resolved
// as Windows resolves it on open); empty when the path leaves drive C:.
QString hostPathOfWindowsPath(const QString& windowsPath);
