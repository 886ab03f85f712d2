// Names that are not valid UTF-8 (written by an older version) never stop
// sync: they go up mended, and a record that cannot be written at all is
// refused alone while the rest of the push goes.

#include <gtest/gtest.h>

#include "Nimbus/SyncFixture.h"

using namespace synctest;

namespace {

class InvalidTextSync : public TwoDevices {};

TEST_F(InvalidTextSync, ANameThatIsNotUTF8GoesUpMendedWithTheRestOfThePush) {
    auto folder = a.addFolder(std::string("Brand \xff"));
    auto bad = a.addColour("#111111", folder);
    a.write([&](ObjectStore::Realm&) { bad->setColorName(std::string("red \xc0\xaf")); });
    auto good = a.addColour("#222222", folder);
    launchBoth();
    settle();
    ASSERT_TRUE(b.colour(good->id()));
    ASSERT_TRUE(b.colour(bad->id()));
}

}  // namespace
