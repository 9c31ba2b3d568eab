/*
 * Reads and writes the link configuration as lines of text and maps its Windows paths to host
 * files. Reading goes from readConfigLines, which keeps the raw lines, to loadConfigEntries, which
 * turns them into lists of device names; configContent builds the text that writeConfigFile can
 * store. Both directions pass through hostPathOfWindowsPath, whose empty result means no file:
 * reading then gives no lines and writing fails.
 */
#include "configfile.h"

#include "ZvGevAdapterConfig.h"
#include "win32/sandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {
constexpr const char* kConfigFileName = "velora_config.txt";
}

QString runtimeLocation() {
  // The simulated Windows keeps its users' folders below C:\Users.
  const char* user = std::getenv("USERNAME");
  return QStringLiteral("C:/Users/") + QString::fromLocal8Bit(user != nullptr && *user != 0 ? user : "Velora");
}

QString configFilePath() {
  const QString sep = QStringLiteral("\\");
  return runtimeLocation() + sep + ".." + sep + "Public" + sep + "Documents" + sep + "Lumetra" + sep + "Drevo2" + sep +
         kConfigFileName;
}

QString configReadPath() { return QString::fromLatin1(kZvAdapterConfigPath); }

QString hostPathOfWindowsPath(const QString& windowsPath) {
  QString path = windowsPath;
  // The slashes are turned first so that cleanPath sees ".." as a part of its own:
  // C:/Users/ann\..\Public becomes C:/Users/Public.
  path.replace('\\', '/');
  path = QDir::cleanPath(path);
  return QString::fromStdString(win32::hostPathOf(path.toStdString()));
}

QList<QByteArray> readConfigLines(bool* unreadable) {
  if (unreadable != nullptr) *unreadable = false;
  QList<QByteArray> lines;
  const QString host = hostPathOfWindowsPath(configReadPath());
  if (host.isEmpty()) return lines;
  std::ifstream in(host.toStdString(), std::ios::binary);
  if (!in) {
    if (unreadable != nullptr) *unreadable = QFileInfo::exists(host);
    return lines;
  }
  std::string line;
  while (!in.fail() && !in.bad()) {
    // Once the end is reached getline fails without touching the string; uncleared, a last line
    // without a newline would be added twice. As it is, the list ends with an empty line that
    // loadConfigEntries drops.
    line.clear();
    std::getline(in, line);
    lines.append(QByteArray::fromStdString(line));
  }
  if (in.bad() && unreadable != nullptr) *unreadable = true;
  return lines;
}

QList<QStringList> loadConfigEntries(bool* unreadable) {
  QList<QStringList> entries;
  for (const QByteArray& line : readConfigLines(unreadable)) {
    // The producer's reader splits lines the same way; a line of only
    // separators is one piece there and no entry here.
    QStringList names;
    for (const ZvString& piece : ZvSplitAdapterLine(ZvString(line.toStdString()))) {
      if (!piece.str().empty() && piece.str().find(';') == std::string::npos)
        names.append(QString::fromLocal8Bit(piece.str().c_str(), int(piece.str().size())));
    }
    if (!names.isEmpty()) entries.append(names);
  }
  return entries;
}

bool hasConfigEntries() { return !loadConfigEntries().isEmpty(); }

QByteArray configContent(const QStringList& singleLinks, const QStringList& dualLinks) {
  QByteArray content;
  QTextStream stream(&content);
  for (const QString& entry : singleLinks) stream << entry << "\n";
  for (const QString& entry : dualLinks) stream << entry << "\n";
  // The closing empty line is no entry when read back.
  stream << "\n";
  // The stream buffers, so without the flush the returned bytes could lack their last part.
  stream.flush();
  return content;
}

bool writeConfigFile(const QString& path, const QByteArray& content) {
  const QString host = hostPathOfWindowsPath(path);
  if (host.isEmpty()) return false;
  // QSaveFile writes beside the target and renames over it on commit.
  QSaveFile file(host);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(content) != content.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}
