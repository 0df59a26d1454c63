#include "store/DatabaseRights.h"

#include "store/SQLiteTable3.h"
#include "store/TextUtf.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// The files SQLite reads beside the database and replays into it: a hot rollback journal, a write-ahead
// log and its index.
constexpr const char* kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

// A group whose one member is the owner (a user private group, which a umask of 002 relies on): its write
// bit gives no one else anything.
bool isPrivateGroupOf(uid_t owner, gid_t group) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> userBuffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd user{};
    passwd* foundUser = nullptr;
    if (::getpwuid_r(owner, &user, userBuffer.data(), userBuffer.size(), &foundUser) != 0 || !foundUser ||
        user.pw_gid != group)
        return false;
    size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> groupBuffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct group entry {};
    struct group* foundGroup = nullptr;
    if (::getgrgid_r(group, &entry, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 || !foundGroup)
        return false;
    for (char** member = entry.gr_mem; member && *member; ++member)
        if (std::string_view(*member) != user.pw_name)
            return false;
    return true;
}

std::string modeText(const struct stat& info) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw EDatabaseRefused(
        textutf::fromUtf8("Refusing the database file " + quoted(path) + ": " + why)
            .value_or(u"Refusing the database file: " + textutf::fromUtf8(why).value_or(u"")));
}

// The current user's, root's, or, for root, the folder owner's.
bool trustedOwner(const struct stat& info, const struct stat& folderInfo) {
    const uid_t user = ::geteuid();
    return info.st_uid == user || info.st_uid == 0 || (user == 0 && info.st_uid == folderInfo.st_uid);
}

void checkFolder(const std::string& path, const std::string& folder, const struct stat& info) {
    if (!OthersMayWrite(info))
        return;
    // A shared folder such as /tmp is meant to stay writable for everyone: the list has to move.
    const std::string mend = (info.st_mode & S_ISVTX) != 0
                                 ? "move it to a folder only you may write"
                                 : "chmod go-w " + quoted(folder) + " mends the folder";
    refuse(path, "other users may write to its folder " + quoted(folder) + " (mode " + modeText(info) +
                     ") and could replace it or put a journal beside it that SQLite would replay into it; " +
                     mend);
}

// A journal left beside the file is replayed into it by the next program to open it, so one another user
// could have made is as dangerous as the file itself.
void checkJournals(const std::string& path, const std::string& file, const struct stat& folderInfo) {
    for (const char* suffix : kJournalSuffixes) {
        const std::string journal = file + suffix;
        struct stat info {};
        if (::lstat(journal.c_str(), &info) != 0)
            continue;
        const std::string named = "the file " + quoted(journal) + " beside it";
        if (S_ISLNK(info.st_mode))
            refuse(path, named + " is a symbolic link; remove the link");
        if (!S_ISREG(info.st_mode))
            refuse(path, named + " is not a plain file; remove it");
        if (!trustedOwner(info, folderInfo))
            refuse(path, named + " belongs to another user (uid " + std::to_string(info.st_uid) +
                             ") and would be replayed into it; remove it if you did not make it");
        if (OthersMayWrite(info))
            refuse(path, named + " may be written by other users (mode " + modeText(info) +
                             ") and would be replayed into it; remove it if you did not make it");
    }
}

// A folder or link met on the way to the file's folder.
struct PathStep {
    std::string path;
    struct stat info {};
};

// The way to a folder as the kernel follows it: every folder entered from the root, every symbolic link met
// (whose target is followed in turn), and the folder reached. A relative path starts at the working
// directory, whose own folders are on the way too.
struct FolderWalk {
    std::vector<PathStep> folders; // in the order entered, the root first
    std::vector<PathStep> links;
    PathStep reached;
};

// As the kernel's own limit on links followed in one lookup.
constexpr int kMostLinks = 40;

std::vector<std::string> componentsOf(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return parts;
}

// nullopt when the way cannot be followed (a missing folder, a loop of links): SQLite's open reports that.
std::optional<FolderWalk> walkTo(const std::string& folder) {
    std::string start = folder;
    if (folder.empty() || folder.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return std::nullopt;
        start = std::string(cwd) + "/" + folder;
    }
    FolderWalk walk;
    PathStep root{"/"};
    if (::lstat("/", &root.info) != 0)
        return std::nullopt;
    walk.folders.push_back(root);
    std::vector<PathStep> way = {root}; // from the root to where the walk stands, without links
    std::vector<std::string> pending = componentsOf(start);
    std::reverse(pending.begin(), pending.end()); // taken from the back
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            if (way.size() > 1)
                way.pop_back();
            continue;
        }
        const std::string& current = way.back().path;
        PathStep step{(current == "/" ? "" : current) + "/" + part};
        if (::lstat(step.path.c_str(), &step.info) != 0)
            return std::nullopt;
        if (S_ISLNK(step.info.st_mode)) {
            char target[PATH_MAX];
            const ssize_t length = ::readlink(step.path.c_str(), target, sizeof target);
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || ++links > kMostLinks)
                return std::nullopt;
            const std::string_view text(target, static_cast<std::size_t>(length));
            walk.links.push_back(std::move(step));
            std::vector<std::string> parts = componentsOf(text);
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
            if (text.front() == '/')
                way.resize(1);
            continue;
        }
        if (!S_ISDIR(step.info.st_mode))
            return std::nullopt;
        walk.folders.push_back(step);
        way.push_back(std::move(step));
    }
    walk.reached = way.back();
    return walk;
}

// As OpenSSH's StrictModes asks of every folder above a file: whoever else owns one of them, or may write in
// it, could swap what lies below for folders of their own. A shared folder with the sticky bit (/tmp) lets
// nobody replace another's entries, so it may lie on the way; the file's own folder is checked apart.
void checkWay(const std::string& path, const FolderWalk& walk) {
    const struct stat& reached = walk.reached.info;
    const auto trusted = [&](const struct stat& info) {
        const uid_t user = ::geteuid();
        return info.st_uid == user || info.st_uid == 0 || (user == 0 && info.st_uid == reached.st_uid);
    };
    for (const PathStep& folder : walk.folders) {
        if (folder.info.st_dev == reached.st_dev && folder.info.st_ino == reached.st_ino)
            continue;
        if (!trusted(folder.info))
            refuse(path, "the folder " + quoted(folder.path) + " on its way belongs to another user (uid " +
                             std::to_string(folder.info.st_uid) +
                             "), who could put other folders in place of those below it; keep the list in "
                             "folders of your own or root's");
        if (OthersMayWrite(folder.info) && (folder.info.st_mode & S_ISVTX) == 0)
            refuse(path, "other users may write to the folder " + quoted(folder.path) + " on its way (mode " +
                             modeText(folder.info) +
                             ") and could put other folders in place of those below it; chmod go-w " +
                             quoted(folder.path) + " mends the folder");
    }
    for (const PathStep& link : walk.links) {
        if (!trusted(link.info))
            refuse(path, "the symbolic link " + quoted(link.path) +
                             " on its way belongs to another user (uid " + std::to_string(link.info.st_uid) +
                             "), who could point it elsewhere; name the folder it leads to instead, if you "
                             "trust it");
    }
    // Root may keep a service's list in the folder of the service's user (trustedOwner).
    if (::geteuid() != 0 && !trusted(reached))
        refuse(path, "its folder " + quoted(walk.reached.path) + " belongs to another user (uid " +
                         std::to_string(reached.st_uid) +
                         "), who could replace it; move it to a folder of your own");
}

} // namespace

bool OthersMayWrite(const struct stat& info) {
    return (info.st_mode & S_IWOTH) != 0 ||
           ((info.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(info.st_uid, info.st_gid));
}

std::string TrustedDatabasePath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::optional<FolderWalk> walk = name.empty() ? std::nullopt : walkTo(folder);
    if (!walk)
        return path;
    const std::string& resolvedFolder = walk->reached.path;
    const struct stat& folderInfo = walk->reached.info;
    checkWay(path, *walk);
    checkFolder(path, resolvedFolder, folderInfo);
    const std::string file = (resolvedFolder == "/" ? "" : resolvedFolder) + "/" + name;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            // No file, so nothing a journal could be replayed into; SQLite would still read one, and a new
            // file is made below: the journals are checked all the same.
            checkJournals(path, file, folderInfo);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        return file;
    }
    if (S_ISLNK(info.st_mode))
        refuse(path, "it is a symbolic link; put the file itself in the link's place");
    if (!S_ISREG(info.st_mode))
        return file;
    if (!trustedOwner(info, folderInfo))
        refuse(path, "it belongs to another user (uid " + std::to_string(info.st_uid) +
                         "); remove it if you did not put it there, or chown it to yourself");
    if (OthersMayWrite(info))
        refuse(path, "other users may write to it (mode " + modeText(info) + "); chmod go-w mends that");
    checkJournals(path, file, folderInfo);
    return file;
}
