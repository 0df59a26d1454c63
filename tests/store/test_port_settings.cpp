// Per-port settings in cv_port_settings, beside cv_ports and cv_clients in the same file.
#include "store/UntSqliteUtils.h"

#include "StoreTestSupport.h"

#include <gtest/gtest.h>

using storetest::messageOf;
using storetest::rawExec;
using storetest::rawQuery;
using storetest::RawRow;
using storetest::TempDir;

namespace {

class PortSettingsTest : public storetest::DatabaseFileTest {};

TEST_F(PortSettingsTest, SettingsAreStoredReplacedAndRemovedByAnEmptyValue) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    StorePortSettings(u"1604", {{u"listen", u"local"}, {u"ipv6", u"on"}});
    StorePortSettings(u"1080", {{u"listen", u"::1"}});
    EXPECT_EQ(LoadPortSettings(), (StoredPortSettings{{u"1604", {{u"listen", u"local"}, {u"ipv6", u"on"}}},
                                                      {u"1080", {{u"listen", u"::1"}}}}));

    // Named settings change; the others stay.
    StorePortSettings(u"1604", {{u"listen", u"dual"}});
    StorePortSettings(u"1080", {{u"listen", u""}});
    EXPECT_EQ(LoadPortSettings(), (StoredPortSettings{{u"1604", {{u"listen", u"dual"}, {u"ipv6", u"on"}}}}));
}

TEST_F(PortSettingsTest, SettingsGoWithTheirPortInTheSameTransaction) {
    StorePortProfile({u"1604", u"", u""});
    StorePortProfile({u"1080", u"", u""});
    StorePortSettings(u"1604", {{u"ipv6", u"on"}});
    StorePortSettings(u"1080", {{u"listen", u"local"}});
    {
        // The delete fails at its commit: neither the port nor its settings may be gone.
        storetest::ReadLock reader(file);
        EXPECT_FALSE(messageOf([] { DeletePortProfile(u"1604"); }).empty());
    }
    EXPECT_TRUE(PortExists(u"1604"));
    EXPECT_EQ(LoadPortSettings().count(u"1604"), 1u);

    DeletePortProfile(u"1604");
    EXPECT_FALSE(PortExists(u"1604"));
    EXPECT_EQ(LoadPortSettings(), (StoredPortSettings{{u"1080", {{u"listen", u"local"}}}}));
    // A port stored anew starts at the defaults, whatever was left under its text.
    rawExec(file, "INSERT INTO cv_port_settings VALUES('1604', 'ipv6', 'on')");
    StorePortProfile({u"1604", u"", u""});
    EXPECT_EQ(LoadPortSettings(), (StoredPortSettings{{u"1080", {{u"listen", u"local"}}}}));
}

// A file written before settings existed stays byte for byte until a setting other than a default is stored.
TEST_F(PortSettingsTest, AFileWithoutTheTableStaysAsItWasUntilTheFirstSetting) {
    rawExec(file, std::string(storetest::kCreatePortsTable) + "; INSERT INTO cv_ports VALUES('1604', '', '');"
                                                              "INSERT INTO cv_ports VALUES('1080', '', '');");
    const std::string before = bytes();
    EXPECT_TRUE(LoadPortSettings().empty());
    StorePortSettings(u"1604", {{u"listen", u""}, {u"ipv6", u""}});
    EXPECT_EQ(bytes(), before);

    DeletePortProfile(u"1080");
    EXPECT_TRUE(rawQuery(file, "SELECT name FROM sqlite_master WHERE name='cv_port_settings'").empty());
    StorePortSettings(u"1604", {{u"ipv6", u"on"}});
    EXPECT_EQ(rawQuery(file, "SELECT port, name, value FROM cv_port_settings"),
              (std::vector<RawRow>{{"1604", "ipv6", "on"}}));
    EXPECT_EQ(LoadPortProfiles(), (std::vector<PortProfile>{{u"1604", u"", u""}}));
}

} // namespace
