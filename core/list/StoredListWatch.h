#pragma once

#include "store/SQLiteTable3.h"

#include <memory>
#include <string>
#include <sys/types.h>

// Tells whether the stored list may have changed since it was last asked: another connection committed
// (SQLite's PRAGMA data_version on a connection it keeps open), or the file was replaced, written or had its
// rights changed (its inode, size and times). Cheap enough to ask about once a second.
class StoredListWatch {
public:
    explicit StoredListWatch(std::u16string path);
    ~StoredListWatch();

    // True when something changed since the last call (or the construction). Never throws: a file that
    // cannot be opened now counts as changed when it could be before, and is tried again next time.
    bool changed();

private:
    struct FileMark {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified = 0;
        long long statusChanged = 0;
        mode_t mode = 0;
        uid_t owner = 0;

        bool operator==(const FileMark&) const = default;
    };

    FileMark mark() const;
    // PRAGMA data_version; empty when the file cannot be read now.
    std::string dataVersion();

    std::u16string path_;
    std::unique_ptr<TSQLiteDatabase> db_;
    FileMark lastMark_;
    std::string lastVersion_;
};
