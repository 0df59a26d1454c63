/*
 * Detects changes to the stored list by comparing the file's lstat() mark and SQLite's
 * data_version with those of the previous call. The connection is kept between calls, since
 * data_version values compare only within one connection. A failed read gives an empty version,
 * itself a difference after a readable one.
 */
#include "core/list/StoredListWatch.h"

#include "store/TextUtf.h"

#include <sys/stat.h>

#include <utility>

StoredListWatch::StoredListWatch(std::u16string path) : path_(std::move(path)) {
    // Takes the baseline and drops the result, so the first outside call reports only what changed
    // since construction.
    changed();
}

StoredListWatch::~StoredListWatch() = default;

bool StoredListWatch::changed() {
    const FileMark now = mark();
    bool differs = !(now == lastMark_);
    // Must be stored before dataVersion() runs, which reads lastMark_.exists to decide whether it
    // may open the file.
    lastMark_ = now;
    const std::string version = dataVersion();
    differs = differs || version != lastVersion_;
    lastVersion_ = version;
    return differs;
}

StoredListWatch::FileMark StoredListWatch::mark() const {
    FileMark mark;
    struct stat status {};
    if (::lstat(textutf::toUtf8(path_).c_str(), &status) != 0)
        return mark;
    mark.exists = true;
    mark.device = status.st_dev;
    mark.inode = status.st_ino;
    mark.size = status.st_size;
    mark.modified = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    mark.statusChanged =
        static_cast<long long>(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec;
    mark.mode = status.st_mode;
    mark.owner = status.st_uid;
    return mark;
}

std::string StoredListWatch::dataVersion() {
    // Opening would create a missing file.
    if (!lastMark_.exists) {
        db_.reset();
        return {};
    }
    try {
        if (!db_)
            db_ = std::make_unique<TSQLiteDatabase>(path_);
        const std::unique_ptr<TSQLiteTable> table = db_->GetTable(u"PRAGMA data_version");
        return table->EndOfTable() ? std::string() : textutf::toUtf8(table->FieldAsString(0));
    } catch (const std::exception&) {
        // Refused, damaged or locked: asked again next time on a new connection.
        db_.reset();
        return {};
    }
}
