// Shared by the fuzzers of the program's own readers: a quiet Qt
// application object, a private directory tree that each input may change,
// and a listing of a tree that shows whether anything in it changed.
#pragma once

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fuzzsupport {

[[noreturn]] inline void Fail(const char *what, const std::string &detail = std::string())
{
    std::fprintf(stderr, "\n==== fuzz check failed: %s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void QuietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtFatalMsg)
        Fail("qFatal", message.toStdString());
}

// The program's own debug lines go nowhere, as in main; the warnings of the
// toolkit would only slow the run. FUZZ_VERBOSE=1 keeps them, to follow what
// one input does.
inline void SilenceQt()
{
    if (std::getenv("FUZZ_VERBOSE"))
        return;
    qInstallMessageHandler(QuietMessages);
    QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
}

// The application object of a target, made once, quiet, with the fuzzer's
// program name as its only argument.
template <class Application>
void StartQt(char *program)
{
    static int argc = 1;
    static char *argv[] = {program, nullptr};
    SilenceQt();
    new Application(argc, argv);
}

inline std::string PrivateDirectory(const char *stem)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "_XXXXXX";
    if (!mkdtemp(&pattern[0]))
        Fail("mkdtemp", pattern);
    return pattern;
}

inline void MakeDir(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0)
        Fail("mkdir", path + ": " + std::strerror(errno));
}

inline void WriteFile(const std::string &path, const void *data, size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("open for writing", path + ": " + std::strerror(errno));
    const char *cursor = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, cursor, size);
        if (written <= 0)
            Fail("write", path);
        cursor += written;
        size -= size_t(written);
    }
    ::close(fd);
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    WriteFile(path, text.data(), text.size());
}

// A reader that caches parsed files by name and time stamp (QSettings) must
// see every new input as a new file, even within one clock tick.
inline void StampFile(const std::string &path, uint64_t serial)
{
    const struct timespec times[2] = {{time_t(1000000000 + serial), 0}, {time_t(1000000000 + serial), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        Fail("utimensat", path);
}

inline void MakeLink(const std::string &target, const std::string &path)
{
    if (::symlink(target.c_str(), path.c_str()) != 0)
        Fail("symlink", path + ": " + std::strerror(errno));
}

// Removes path and everything below it without following any link.
inline void RemoveTree(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        ::chmod(path.c_str(), 0700);
        if (DIR *dir = ::opendir(path.c_str())) {
            std::vector<std::string> names;
            while (const dirent *entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
                    names.push_back(entry->d_name);
            }
            ::closedir(dir);
            for (const std::string &name : names)
                RemoveTree(path + "/" + name);
        }
        if (::rmdir(path.c_str()) != 0)
            Fail("rmdir", path + ": " + std::strerror(errno));
    } else if (::unlink(path.c_str()) != 0) {
        Fail("unlink", path + ": " + std::strerror(errno));
    }
}

inline std::string ReadSmallFile(const std::string &path)
{
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "<unreadable>";
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < (1u << 20))
        content.append(buffer, size_t(got));
    ::close(fd);
    return content;
}

// One line per entry below path (the path itself included): name, type,
// mode, modification time, and the content of a file or the target of a
// link. Two listings differ when anything in the tree was created, removed,
// renamed, written or had its mode changed.
inline void ListTree(const std::string &path, const std::string &name, std::vector<std::string> *lines)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        lines->push_back(name + " <missing>");
        return;
    }
    std::string line = name + " mode=" + std::to_string(st.st_mode) + " mtime=" + std::to_string(st.st_mtim.tv_sec)
                       + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        line += " -> " + std::string(target, size_t(n > 0 ? n : 0));
    } else if (S_ISREG(st.st_mode)) {
        line += " size=" + std::to_string(st.st_size) + " content=" + ReadSmallFile(path);
    }
    lines->push_back(line);
    if (!S_ISDIR(st.st_mode))
        return;
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(path.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
                names.push_back(entry->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &child : names)
        ListTree(path + "/" + child, name + "/" + child, lines);
}

inline std::string Listing(const std::string &path)
{
    std::vector<std::string> lines;
    ListTree(path, ".", &lines);
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// The names directly in dir, sorted: shows an entry created or removed
// beside the directories that a run may change.
inline std::string EntryNames(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *handle = ::opendir(dir.c_str())) {
        while (const dirent *entry = ::readdir(handle))
            names.push_back(entry->d_name);
        ::closedir(handle);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    return text;
}

// A directory and a file beside the directories that a run may change,
// which links in those directories point at. Build makes a few entries in
// both; a target may add its own before Remember. Check fails when the
// outside tree or the names in the sandbox's root differ from then.
struct Outside {
    std::string root;
    std::string dir;
    std::string file;
    std::string listing;

    void Build(const std::string &sandboxRoot)
    {
        root = sandboxRoot;
        dir = root + "/outside";
        file = root + "/outside-file";
        MakeDir(dir);
        MakeDir(dir + "/sub");
        WriteFile(dir + "/a", "outside a\n");
        WriteFile(dir + "/sub/b", "outside b\n");
        WriteFile(file, "outside file\n");
    }
    std::string List() const { return EntryNames(root) + Listing(dir) + Listing(file); }
    void Remember() { listing = List(); }
    void Check(const char *what) const
    {
        const std::string now = List();
        if (now != listing)
            Fail(what, now);
    }
};

// Reports every open of anything inside one directory (the directory
// itself included) by this or any process, through inotify.
class OpenWatch
{
public:
    explicit OpenWatch(const std::string &dir)
    {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0 || ::inotify_add_watch(m_fd, dir.c_str(), IN_OPEN | IN_ACCESS) < 0)
            Fail("inotify", dir);
    }
    // Names opened or read since the last call; empty when none.
    std::string Drain()
    {
        std::string names;
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (char *cursor = buffer; cursor < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(cursor);
                names += std::string(event->len ? event->name : ".") + "\n";
                cursor += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int m_fd = -1;
};

// Hex form of a byte string for the reports (names may hold NUL).
inline std::string Printable(const QString &text)
{
    std::string out;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 0x20 && u < 0x7f && u != '\\') {
            out += char(u);
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        }
    }
    return out;
}

} // namespace fuzzsupport
