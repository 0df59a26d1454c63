#include "store/DatabaseLocation.h"

#include "store/DatabaseRights.h"
#include "store/SQLiteTable3.h"
#include "store/TextUtf.h"
#include "store/UntSqliteUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const std::string kFileName = "cvor.db";

std::u16string reasonWhyUnset;

std::u16string u16(const std::string& text) {
    return textutf::fromUtf8(text).value_or(u"");
}

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

bool isFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Writable for this process's effective user, which is what creating the file needs.
bool canWriteIn(const std::string& folder) {
    return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A new list there could be replaced, or have a journal planted beside it, by another user.
bool othersMayWriteIn(const std::string& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && OthersMayWrite(info);
}

// /usr belongs to the package manager and is read-only by convention; root could write there, but a file
// left in /usr/bin would be found there (and fail to be written) by every other user afterwards.
bool isSystemFolder(const std::string& folder) {
    const std::string slashed = folder + "/";
    for (const char* system : {"/usr/", "/bin/", "/sbin/"})
        if (slashed.rfind(system, 0) == 0)
            return true;
    return false;
}

// Creates the folder and any missing parents, private to the user as the XDG convention asks; 0 or errno.
// On failure the folders it made are removed again.
int makeFolders(const std::string& folder) {
    std::vector<std::string> made;
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && part.back() != '/') {
            if (::mkdir(part.c_str(), 0700) == 0) {
                made.push_back(part);
            } else if (errno != EEXIST || !isDirectory(part)) {
                const int error = errno == EEXIST ? ENOTDIR : errno;
                for (auto it = made.rbegin(); it != made.rend(); ++it)
                    ::rmdir(it->c_str());
                return error;
            }
        }
        if (slash == std::string::npos)
            return 0;
    }
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

} // namespace

std::optional<std::u16string> ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return std::nullopt;
    const std::string exe(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    return textutf::fromUtf8(slash == 0 ? std::string("/") : exe.substr(0, slash));
}

std::optional<std::u16string> UserDataFolder() {
    // The rule QStandardPaths follows, so that both programs always name the same folder. A relative value
    // is taken as it is too, and then refused by LocateDatabase rather than read against the working
    // directory.
    std::string base = variable("XDG_DATA_HOME");
    if (base.empty()) {
        std::string home = variable("HOME");
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        base = (home.empty() ? std::string("/") : home) + "/.local/share";
    }
    return textutf::fromUtf8(base + "/" + kApplicationFolder);
}

std::u16string LocateDatabase(const std::optional<std::u16string>& programFolder,
                              const std::optional<std::u16string>& dataFolder) {
    // Without the program's folder, a copy of the list kept there cannot be ruled out: rather than show
    // another list in its place, say so.
    if (!programFolder || programFolder->empty())
        throw ESQLiteException(u"No place for the database file \"cvor.db\": the program's folder is unknown "
                               u"(/proc/self/exe cannot be read or is not UTF-8 text)");
    std::string programReason;
    const std::string folder = textutf::toUtf8(*programFolder);
    const std::string beside = (folder.back() == '/' ? folder : folder + "/") + kFileName;
    if (isSystemFolder(folder))
        programReason = "the program's folder " + quoted(folder) + " belongs to the system";
    else if (isFile(beside))
        return u16(
            beside); // refused when it opens, if its folder or the file are not safe (DatabaseRights.h)
    else if (othersMayWriteIn(folder))
        programReason = "other users may write to the program's folder " + quoted(folder);
    else if (canWriteIn(folder))
        return u16(beside);
    else
        programReason = "the program's folder " + quoted(folder) + " cannot be written";

    std::string dataReason = "no user data folder is known";
    if (dataFolder && !dataFolder->empty()) {
        const std::string data = textutf::toUtf8(*dataFolder);
        if (data.front() != '/') {
            dataReason = "the user data folder " + quoted(data) + " is not an absolute path";
        } else if (const int error = makeFolders(data); error != 0) {
            dataReason =
                "the user data folder " + quoted(data) + " cannot be created: " + std::strerror(error);
        } else {
            return u16((data.back() == '/' ? data : data + "/") + kFileName);
        }
    }
    throw ESQLiteException(u16("No place for the database file " + quoted(kFileName) + ": " + programReason +
                               ", and " + dataReason));
}

void SetDefaultDatabasePath(const std::optional<std::u16string>& dataFolder) {
    try {
        DatabasePath = LocateDatabase(ProgramFolder(), dataFolder);
        reasonWhyUnset.clear();
    } catch (const ESQLiteException& e) {
        DatabasePath.clear();
        reasonWhyUnset = e.message();
    }
}

void RequireDatabasePath() {
    if (DatabasePath.empty())
        throw ESQLiteException(reasonWhyUnset.empty() ? u"No database file was chosen" : reasonWhyUnset);
}
