/*
 * Changes state that belongs to the whole process or system (environment, working directory,
 * standard error, mounts) and puts it back in destructors. Constructors save the old value first,
 * so objects that change the same thing must end in reverse order of creation, as nested scopes
 * do. A step that fails leaves a flag for the test to check rather than throwing.
 */
#include "fixtures.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

EnvironmentChange::EnvironmentChange(const char *variable, const QByteArray &value)
    : name(variable), previous(qgetenv(variable)), wasSet(qEnvironmentVariableIsSet(variable))
{
    // Null and empty differ: QByteArray() removes the variable, QByteArray("") goes to qputenv.
    if (value.isNull())
        qunsetenv(variable);
    else
        qputenv(variable, value);
}

EnvironmentChange::~EnvironmentChange()
{
    if (wasSet)
        qputenv(name.constData(), previous);
    else
        qunsetenv(name.constData());
}

WorkingDirectory::WorkingDirectory(const QString &path) : previous(QDir::currentPath())
{
    valid = QDir::setCurrent(path);
}

WorkingDirectory::~WorkingDirectory()
{
    QDir::setCurrent(previous);
}

ConfiguredDirectory::ConfiguredDirectory()
{
    if (!directory.isValid())
        return;
    current = std::make_unique<WorkingDirectory>(directory.path());
    valid = current->isValid();
}

ConfiguredDirectory::ConfiguredDirectory(const QByteArray &configuration) : ConfiguredDirectory()
{
    // The delegated constructor has already entered the directory; if that failed, nothing is
    // written.
    valid = valid && writeConfiguration(configuration);
}

bool ConfiguredDirectory::writeConfiguration(const QByteArray &configuration)
{
    return writeFile(directory.filePath(QStringLiteral("HarvelinConf.txt")), configuration);
}

QStringList ConfiguredDirectory::reports() const
{
    return QDir(directory.path()).entryList({QStringLiteral("HarvelinOutput_*")}, QDir::Files);
}

QByteArray ConfiguredDirectory::report() const
{
    const QStringList files = reports();
    // With two reports the text is "<2 report files>", so a failed comparison shows the count.
    if (files.size() != 1)
        return "<" + QByteArray::number(files.size()) + " report files>";
    QFile file(directory.filePath(files.first()));
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

MountedFolder::MountedFolder(const QByteArray &size)
{
    mounted = directory.isValid()
        && QProcess::execute(QStringLiteral("mount"),
                             {"-t", "tmpfs", "-o", "size=" + QString::fromLatin1(size), "tmpfs",
                              directory.path()})
            == 0;
}

MountedFolder::~MountedFolder()
{
    // This body runs before the directory member is destroyed, so the mount is gone when the
    // folder is removed.
    if (mounted)
        QProcess::execute(QStringLiteral("umount"), {directory.path()});
}

bool MountedFolder::makeReadOnly()
{
    return QProcess::execute(QStringLiteral("mount"), {"-o", "remount,ro", directory.path()}) == 0;
}

CapturedErrors::CapturedErrors()
{
#ifdef Q_OS_UNIX
    // Text still buffered from before the capture must reach the old target, not the file.
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    if (file.open())
        ::dup2(file.handle(), STDERR_FILENO);
#endif
}

CapturedErrors::~CapturedErrors()
{
    restore();
}

QByteArray CapturedErrors::text()
{
    restore();
    // Descriptor 2 shares the file's offset, which the captured writes moved forward.
    file.seek(0);
    return file.readAll();
}

void CapturedErrors::restore()
{
#ifdef Q_OS_UNIX
    // A negative value means already restored, so the destructor does nothing after text().
    if (saved < 0)
        return;
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
#endif
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

int openPipeWriter(const QString &path, int timeoutMs)
{
    int writer = -1;
#ifdef Q_OS_UNIX
    // Without a reader the open fails at once; it is tried again until one comes.
    QDeadlineTimer deadline(timeoutMs);
    // O_NONBLOCK makes the open fail instead of blocking past the deadline; qWait keeps events
    // running for a reader in this process.
    while ((writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK)) < 0
           && !deadline.hasExpired())
        QTest::qWait(10);
#else
    Q_UNUSED(path);
    Q_UNUSED(timeoutMs);
#endif
    return writer;
}
