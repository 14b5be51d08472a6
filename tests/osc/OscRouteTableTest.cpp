// The route table: every address found and nothing else, however many there are, and a
// message's takers in the order the types were added, keyed or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osc/QOROscRouteTable.h"

namespace {

std::vector<std::string> Takers(const QOROscRouteTable& table, std::string_view address,
                                std::optional<std::string_view> key) {
  std::vector<std::string> names;
  if (const auto* routes = table.Find(address))
    routes->ForEachTaker(key, [&](const QORString& name) { names.push_back(name.Str()); });
  return names;
}

TEST(OscRouteTable, findsEveryAddressAddedAndNoOther) {
  QOROscRouteTable table;
  EXPECT_EQ(table.Find("/a"), nullptr);
  // Enough to grow the index several times; lengths around the hash's eight-byte steps.
  for (int i = 0; i < 3000; ++i) table.Add("/a/" + std::to_string(i), std::nullopt, QORString(std::to_string(i)));
  EXPECT_EQ(table.AddressCount(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    const std::string address = "/a/" + std::to_string(i);
    ASSERT_EQ(Takers(table, address, std::nullopt), std::vector<std::string>{std::to_string(i)}) << address;
    EXPECT_EQ(table.Find(address + "x"), nullptr);
    EXPECT_EQ(table.Find(address.substr(0, address.size() - 1) + "/"), nullptr);
  }
  // A trailing zero byte is another address.
  EXPECT_EQ(table.Find(std::string_view("/a/1\0", 5)), nullptr);
  EXPECT_EQ(table.Find(""), nullptr);
  table.Clear();
  EXPECT_EQ(table.Find("/a/1"), nullptr);
}

TEST(OscRouteTable, takersComeInTheOrderTheyWereAdded) {
  QOROscRouteTable table;
  table.Add("/bone", "Head", QORString("Head 1"));
  table.Add("/bone", std::nullopt, QORString("Any 1"));
  table.Add("/bone", "Hips", QORString("Hips"));
  table.Add("/bone", "Head", QORString("Head 2"));
  table.Add("/bone", std::nullopt, QORString("Any 2"));
  struct Case {
    std::optional<std::string_view> key;
    std::vector<std::string> takers;
  };
  const Case cases[] = {
      {"Head", {"Head 1", "Any 1", "Head 2", "Any 2"}},
      {"Hips", {"Any 1", "Hips", "Any 2"}},
      {"Tail", {"Any 1", "Any 2"}},
      {std::nullopt, {"Any 1", "Any 2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Takers(table, "/bone", c.key), c.takers) << c.key.value_or("(none)");
  ASSERT_NE(table.Find("/bone"), nullptr);
  EXPECT_TRUE(table.Find("/bone")->HasKeys());
}

// Taking routes away: a key's last type takes its key with it, an address left with nothing
// goes, and every other address is still found once the index has closed the gaps.
TEST(OscRouteTable, removedRoutesLeaveNothingBehindAndTheRestFound) {
  QOROscRouteTable table;
  for (int i = 0; i < 500; ++i) table.Add("/r/" + std::to_string(i), std::nullopt, QORString(std::to_string(i)));
  table.Add("/bone", "Head", QORString("Head"));
  table.Add("/bone", std::nullopt, QORString("Any"));
  table.Remove("/bone", "Head", QORString("Head"));
  EXPECT_EQ(Takers(table, "/bone", "Head"), std::vector<std::string>{"Any"});
  EXPECT_FALSE(table.Find("/bone")->HasKeys());
  table.Remove("/bone", std::nullopt, QORString("Any"));
  EXPECT_EQ(table.Find("/bone"), nullptr);
  table.Remove("/nowhere", "Head", QORString("Head"));  // nothing there: nothing changes

  for (int i = 0; i < 500; i += 2) table.Remove("/r/" + std::to_string(i), std::nullopt, QORString(std::to_string(i)));
  EXPECT_EQ(table.AddressCount(), 250u);
  for (int i = 0; i < 500; ++i) {
    const std::string address = "/r/" + std::to_string(i);
    if (i % 2)
      EXPECT_EQ(Takers(table, address, std::nullopt), std::vector<std::string>{std::to_string(i)}) << address;
    else
      EXPECT_EQ(table.Find(address), nullptr) << address;
  }
}

// The same for the keys of one address (a discovery's serials): many keys, every third taken
// away, and each key left still takes its own type and no other.
TEST(OscRouteTable, removedKeysLeaveTheOtherKeysFound) {
  QOROscRouteTable table;
  constexpr int Keys = 700;
  for (int i = 0; i < Keys; ++i) table.Add("/tracker", "serial-" + std::to_string(i), QORString("T" + std::to_string(i)));
  for (int i = 0; i < Keys; i += 3) table.Remove("/tracker", "serial-" + std::to_string(i), QORString("T" + std::to_string(i)));
  table.Add("/tracker", "serial-0", QORString("again"));  // a key taken away can come back
  for (int i = 0; i < Keys; ++i) {
    const std::string key = "serial-" + std::to_string(i);
    const std::vector<std::string> expected =
        i == 0 ? std::vector<std::string>{"again"}
               : i % 3 ? std::vector<std::string>{"T" + std::to_string(i)} : std::vector<std::string>{};
    ASSERT_EQ(Takers(table, "/tracker", key), expected) << key;
  }
  EXPECT_TRUE(Takers(table, "/tracker", "serial-").empty());
  for (int i = 0; i < Keys; ++i) table.Remove("/tracker", "serial-" + std::to_string(i), QORString(i ? "T" + std::to_string(i) : "again"));
  EXPECT_EQ(table.Find("/tracker"), nullptr);
}

}  // namespace
