#ifndef FIXTURES_H
#define FIXTURES_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <memory>

// Scratch state for a test that is undone when the object goes, however the test ends: a check
// that fails returns early, and whatever it left set would mislead every later test.

// An environment variable set (or removed, with a null value) while the object lives.
class EnvironmentChange {
public:
    EnvironmentChange(const char *name, const QByteArray &value);
    ~EnvironmentChange();
    EnvironmentChange(const EnvironmentChange &) = delete;
    EnvironmentChange &operator=(const EnvironmentChange &) = delete;

private:
    QByteArray name;
    QByteArray previous;
    bool wasSet;
};

// Another working directory while the object lives.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const QString &path);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;
    bool isValid() const { return valid; }

private:
    QString previous;
    bool valid = false;
};

// A fresh working directory holding a configuration, current while the object lives, for
// windows constructed inside the test process.
class ConfiguredDirectory {
public:
    // Without a configuration, until one is written.
    ConfiguredDirectory();
    explicit ConfiguredDirectory(const QByteArray &configuration);
    bool writeConfiguration(const QByteArray &configuration);
    bool isValid() const { return valid; }
    QString path() const { return directory.path(); }
    QString filePath(const QString &name) const { return directory.filePath(name); }
    // The report files the window created here.
    QStringList reports() const;
    // The only report's bytes, or a text that says why there is not exactly one.
    QByteArray report() const;

private:
    QTemporaryDir directory;
    bool valid = false;
    // Declared last: it goes first, while the directory still exists.
    std::unique_ptr<WorkingDirectory> current;
};

// A small file system of its own (tmpfs, so only as root), mounted while the object lives.
class MountedFolder {
public:
    explicit MountedFolder(const QByteArray &size);
    ~MountedFolder();
    MountedFolder(const MountedFolder &) = delete;
    MountedFolder &operator=(const MountedFolder &) = delete;
    bool isMounted() const { return mounted; }
    QString path() const { return directory.path(); }
    bool makeReadOnly();

private:
    QTemporaryDir directory;
    bool mounted = false;
};

// Standard error of this process, caught in a file while the object lives.
class CapturedErrors {
public:
    CapturedErrors();
    ~CapturedErrors();
    CapturedErrors(const CapturedErrors &) = delete;
    CapturedErrors &operator=(const CapturedErrors &) = delete;
    // Everything written so far; the capture ends here.
    QByteArray text();

private:
    void restore();

    QTemporaryFile file;
    int saved = -1;
};

// Writes a whole file, or says it could not.
bool writeFile(const QString &path, const QByteArray &bytes);

// The writing end of a named pipe, opened once a reader has the other end (-1 when none came in
// the time given). Opened exactly once: a second writer left open would keep the pipe from ever
// ending.
int openPipeWriter(const QString &path, int timeoutMs = 30000);

#endif // FIXTURES_H
