// Backup, apply, restore, the leftover cleaner and inspection over an in-memory store.
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/fake/fake_settings_store.h"
#include "sysproxy/sysproxy.h"

namespace {

using platform::fake::FakeSettings;
using sysproxy::Backup;
using sysproxy::Value;
using sysproxy::dwordValue;
using sysproxy::textValue;

// Exercises sysproxy::SystemSettings against a fake settings store that records each change in a
// journal and can refuse chosen reads, writes and deletes. Enable takes a backup, hands it to the
// save callback and then applies the local address; Restore undoes that from the backup, but only
// while ProxyServer still holds the backup's address. ClearLeftover works without a backup and
// goes by what the values look like. The tests compare whole snapshots of the store, and use the
// journal where the order of writes, or their absence, matters.
constexpr const char* kAddr = "127.0.0.1:1085";
// These are names of values in the store. kOverride here is the name of the bypass value, whereas
// sysproxy::kOverride is the bypass text the client writes into it; mixing them up still compiles.
const std::string kEnable(sysproxy::kProxyEnable), kServer(sysproxy::kProxyServer),
    kOverride(sysproxy::kProxyOverride), kPAC(sysproxy::kAutoConfigURL), kRecord(sysproxy::kConnectionRecord);

// Lowest byte first, whatever the host's byte order: 0x46 becomes 46 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A connection-settings record with a tail that must survive untouched.
Value record(std::uint32_t counter, std::uint32_t flags, std::string_view server = "", std::string_view bypass = "") {
  // Layout: 0x46 at offset 0, the counter at 4, the flags at 8, the server's length at 12 and its
  // text from 16, then the bypass length and text, then the tail. The tests below use these
  // offsets directly. The tail's length of 10 is given explicitly because its leading zero bytes
  // would otherwise end the string at once.
  Value v;
  v.Type = sysproxy::kRegBinary;
  v.Data = le32(0x46) + le32(counter) + le32(flags) + le32(static_cast<std::uint32_t>(server.size())) +
           std::string(server) + le32(static_cast<std::uint32_t>(bypass.size())) + std::string(bypass) +
           std::string("\x00\x00\x00\x00tail\x01\x02", 10);
  return v;
}

// Reads back what le32 wrote, at a byte offset. There is no range check, so four bytes must exist
// from that offset on.
std::uint32_t field(const Value& v, std::size_t at) {
  std::uint32_t x = 0;
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // higher bits.
  for (std::size_t i = 0; i < 4; ++i) x |= static_cast<std::uint32_t>(static_cast<unsigned char>(v.Data[at + i])) << (8 * i);
  return x;
}

// fake must stay declared before settings, whose initializer calls fake->opener(). Tests change
// the store through fake directly, which leaves no trace in the opens count.
struct Fixture {
  std::shared_ptr<FakeSettings> fake = std::make_shared<FakeSettings>();
  sysproxy::SystemSettings settings{fake->opener()};

  // The user's own manual proxy with a PAC script and the record's automatic detection.
  void userSettings() {
    fake->put(kEnable, dwordValue(0));
    fake->put(kServer, textValue("corp.example:3128"));
    fake->put(kOverride, textValue("*.corp.example;<local>"));
    fake->put(kPAC, textValue("http://wpad.corp.example/proxy.pac"));
    // Flags 0x09 include the automatic-detection bit 0x08, which Enable is expected to clear,
    // leaving 0x01.
    fake->put(kRecord, record(7, 0x09));
  }
  // What a previous run leaves when it dies after applying.
  void oursLeftOver(std::string_view addr = kAddr) {
    // No PAC URL and no record are set; tests that need them add their own.
    fake->put(kEnable, dwordValue(1));
    fake->put(kServer, textValue(addr));
    fake->put(kOverride, textValue(sysproxy::kOverride));
  }
};

TEST(Recognise, ServerListsAndTheLocalProxyRange) {
  struct Case {
    const char* text;
    bool ours;   // serverIsOurs with kAddr
    bool local;  // localProxyServer
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:1085", true, true},
           {" http=127.0.0.1:1085 ; https = 127.0.0.1:1085;", true, true},
           {"http=127.0.0.1:1085;https=10.0.0.1:8080", false, false},
           {"127.0.0.1:1100", false, false},
           {"127.0.0.2:1080", false, false},
           {"127.0.0.1:1080", false, true},
           {"127.0.0.1:1099", false, true},
           {"127.0.0.1:1079", false, false},
           {"127.0.0.1:+1085", false, false},
           {"127.0.0.1:", false, false},
           {" ; ;", false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(sysproxy::serverIsOurs(c.text, kAddr), c.ours) << c.text;
    EXPECT_EQ(sysproxy::localProxyServer(c.text), c.local) << c.text;
  }
  EXPECT_FALSE(sysproxy::serverIsOurs("127.0.0.1:1085", "")) << "an empty address is never ours";
  // Entries are split at semicolons and trimmed, and empty ones are dropped. A scheme ends at the
  // first equals sign only, so c=d=e yields d=e.
  EXPECT_EQ(sysproxy::proxyServerAddrs("a:1; x = b:2 ;;c=d=e"), (std::vector<std::string>{"a:1", "b:2", "d=e"}));
}

TEST(Recognise, TextValuesAndRecordStrings) {
  const Value v = textValue("Прокси:1");
  EXPECT_EQ(v.Type, sysproxy::kRegSz);
  EXPECT_EQ(v.Data.size(), (8 + 1) * 2u) << "UTF-16LE with a terminating zero";
  EXPECT_EQ(sysproxy::valueText(v), "Прокси:1");
  Value withJunk = textValue("a:1");
  // The four bytes are two more UTF-16 characters after the terminating zero. The explicit length
  // keeps the embedded zeros.
  withJunk.Data += std::string("b\0c\0", 4);
  EXPECT_EQ(sysproxy::valueText(withJunk), "a:1") << "read up to the first zero";
  Value expand = textValue("x");
  expand.Type = sysproxy::kRegExpandSz;
  EXPECT_EQ(sysproxy::valueText(expand), "x") << "REG_EXPAND_SZ counts as text, unexpanded";
  EXPECT_EQ(sysproxy::valueText(dwordValue(1)), std::nullopt);
  EXPECT_EQ(sysproxy::valueText(std::nullopt), std::nullopt);

  // The stored length is 16: 14 characters of address and two zero bytes, which must not show up
  // in the result.
  auto s = sysproxy::connStrings(record(1, 2, std::string("127.0.0.1:1080\0\0", 16), "<local>").Data);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->server, "127.0.0.1:1080") << "trailing zero bytes are ignored";
  EXPECT_EQ(s->bypass, "<local>");
  Value cut = record(1, 2, "127.0.0.1:1080", "");
  // The server text starts at offset 16 and claims 14 bytes, of which 20 bytes in total leave only
  // four.
  cut.Data.resize(20);
  EXPECT_FALSE(sysproxy::connStrings(cut.Data)) << "a length that does not fit";
  Value huge = record(1, 2);
  // Offset 12 holds the server's length. Added to the text's start at 16, 0xFFFFFFF0 wraps to 0 in
  // 32 bits, so a bounds check done in that width would let it through.
  huge.Data.replace(12, 4, le32(0xFFFFFFF0u));
  EXPECT_FALSE(sysproxy::connStrings(huge.Data));
}

TEST(Enable, BacksUpAppliesInOrderAndRestoresWhatWasThere) {
  Fixture f;
  f.userSettings();
  const auto before = f.fake->values();
  std::optional<Backup> saved;
  std::vector<std::string> journalAtSave;
  // The journal is copied inside the callback because that is the only moment that shows whether
  // anything was written before the backup was handed over.
  auto r = f.settings.Enable(kAddr, [&](const Backup& b) {
    saved = b;
    journalAtSave = f.fake->journal();
    return common::Status{};
  });
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, r.backup);
  EXPECT_TRUE(journalAtSave.empty()) << "nothing changed before the backup was saved";
  EXPECT_EQ(r.backup.Values, before) << "every value that existed is in the backup";
  EXPECT_EQ(r.backup.Server, kAddr);
  EXPECT_FALSE(r.backup.Recovered);
  EXPECT_TRUE(r.backup.AutoDetect);
  // With ProxyEnable written last, the proxy is not switched on before its address and bypass list
  // are in place. The single notify follows all the writes.
  EXPECT_EQ(f.fake->journal(), (std::vector<std::string>{"set ProxyServer", "set ProxyOverride", "del AutoConfigURL",
                                                          "set " + kRecord, "set ProxyEnable", "notify"}))
      << "the address first, ProxyEnable last";

  auto now = f.fake->values();
  EXPECT_EQ(sysproxy::valueText(now[kServer]), kAddr);
  EXPECT_EQ(sysproxy::valueText(now[kOverride]), std::string(sysproxy::kOverride));
  EXPECT_FALSE(now.contains(kPAC)) << "the PAC URL is off while the client runs";
  EXPECT_EQ(now[kEnable], dwordValue(1));
  EXPECT_EQ(field(now[kRecord], 8), 0x01u) << "automatic detection cleared";
  EXPECT_EQ(field(now[kRecord], 4), 8u) << "change counter moved on";
  EXPECT_EQ(now[kRecord].Data.substr(12), before.at(kRecord).Data.substr(12)) << "the rest kept byte for byte";
  auto st = f.settings.Inspect();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->PointsAtLocalProxy());
  EXPECT_EQ(st->String(), "ProxyEnable=1 ProxyServer=local override_ours=1 pac=0 blob{flags=0x1 counter=8 server=none}");

  f.fake->clearJournal();
  // Restore writes the saved record back as it was, so the counter returns to 7 instead of moving
  // on from 8.
  auto restored = f.settings.Restore(r.backup);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(f.fake->values(), before) << "the saved record and the PAC URL come back unchanged";
  EXPECT_EQ(f.fake->journal().back(), "notify");
  EXPECT_EQ(f.fake->journal()[f.fake->journal().size() - 2], "set ProxyServer") << "the address is put back last";
}

TEST(Enable, ValuesThatDidNotExistAreDeletedAndAMissingRecordIsNeverCreated) {
  Fixture f;
  auto r = f.settings.Enable(kAddr, nullptr);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.backup.Values.empty());
  EXPECT_FALSE(r.backup.AutoDetect);
  // The three are ProxyServer, ProxyOverride and ProxyEnable. None is in the backup, which tells
  // Restore to delete them.
  EXPECT_EQ(f.fake->values().size(), 3u);
  ASSERT_TRUE(f.settings.Restore(r.backup).value());
  EXPECT_TRUE(f.fake->values().empty());
  for (const auto& j : f.fake->journal()) EXPECT_NE(j, "set " + kRecord) << "no record was written";
}

TEST(Enable, RefusesBadAddressesBeforeReading) {
  Fixture f;
  // Semicolon and equals sign are the separators of server lists, so an address holding one could
  // not be recognised as a single entry later. The 65-byte string is one over the limit.
  for (const std::string& bad : std::vector<std::string>{"127.0.0.1 :1080", "", std::string(65, '1'), "a;b", "a=b", "a\tb", "a\nb"}) {
    bool saved = false;
    auto r = f.settings.Enable(bad, [&](const Backup&) {
      saved = true;
      return common::Status{};
    });
    ASSERT_FALSE(r.status) << bad;
    EXPECT_EQ(r.status.error().message(), "sysproxy: bad proxy address " + common::quote(bad));
    EXPECT_FALSE(saved);
  }
  EXPECT_EQ(f.fake->opens(), 0) << "refused before anything is read";
  // A plain row of digits passes, so the check covers length and characters, not the host:port
  // form.
  EXPECT_TRUE(f.settings.Enable(std::string(64, '1'), nullptr).status) << "64 bytes is allowed";
}

TEST(Enable, SaveFailureChangesNothingAndReadFailureStops) {
  Fixture f;
  f.userSettings();
  const auto before = f.fake->values();
  auto r = f.settings.Enable(kAddr, [](const Backup&) { return common::Status(common::Error("disk full")); });
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "sysproxy: save backup: disk full");
  EXPECT_EQ(f.fake->values(), before);
  EXPECT_TRUE(f.fake->journal().empty());

  // ProxyOverride is one of the values the backup needs, so failing to read it ends Enable. The
  // record is treated differently: Enable goes on without it.
  f.fake->faults().get = {kOverride};
  r = f.settings.Enable(kAddr, nullptr);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "sysproxy: read ProxyOverride: Access is denied.");
  f.fake->faults().get = {kRecord};
  EXPECT_TRUE(f.settings.Enable(kAddr, nullptr).status) << "an unreadable record is ignored";
}

TEST(Enable, AFailedStepPutsEverythingBack) {
  // One round for each value Enable writes. The PAC URL is missing from the list because Enable
  // deletes it, which takes the del fault used after the loop.
  for (const std::string& failing : std::vector<std::string>{kServer, kOverride, kRecord, kEnable}) {
    Fixture f;
    f.userSettings();
    const auto before = f.fake->values();
    f.fake->faults().set = {failing};
    // A failing record write cannot be put back either; everything else must be.
    auto r = f.settings.Enable(kAddr, nullptr);
    ASSERT_FALSE(r.status) << failing;
    EXPECT_EQ(r.status.error().message(), "sysproxy: set " + failing + ": Access is denied.");
    EXPECT_EQ(r.backup.Server, kAddr) << "the backup comes back with the failure";
    EXPECT_EQ(f.fake->values(), before) << failing;
    EXPECT_EQ(f.fake->journal().back(), "notify") << failing;
  }
  Fixture f;
  // The store is empty here, so the delete is attempted even when there is no PAC URL. Its failure
  // is still worded as a set.
  f.fake->faults().del = {kPAC};
  auto r = f.settings.Enable(kAddr, nullptr);
  EXPECT_EQ(r.status.error().message(), "sysproxy: set AutoConfigURL: Access is denied.");
}

TEST(Enable, OverAPreviousRunsSettingsRecoversToOff) {
  Fixture f;
  // The port differs from kAddr on purpose: a previous run may have used another one, and the
  // leftover is recognised by the local port range.
  f.oursLeftOver("127.0.0.1:1080");
  f.fake->put(kPAC, textValue("http://pac/"));
  auto r = f.settings.Enable(kAddr, nullptr);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.backup.Recovered);
  EXPECT_FALSE(r.backup.AutoDetect);
  // Backing up the leftover as it stands would make Restore point the system at a dead proxy.
  // ProxyEnable is therefore saved as 0, and the server and bypass list are left out so that
  // Restore deletes them. The PAC URL is not the client's and is kept.
  EXPECT_EQ(r.backup.Values, (std::map<std::string, Value>{{kEnable, dwordValue(0)}, {kPAC, textValue("http://pac/")}}));
  ASSERT_TRUE(f.settings.Restore(r.backup).value());
  EXPECT_EQ(f.fake->values(), (std::map<std::string, Value>{{kEnable, dwordValue(0)}, {kPAC, textValue("http://pac/")}}))
      << "switched off; the run's own address and bypass list are gone";
}

TEST(Restore, LeavesSomeoneElsesSettingsAlone) {
  struct Case {
    const char* why;
    std::function<void(FakeSettings&)> change;
  };
  // Each change happens between Enable and Restore. Restore must then report false without an
  // error and write nothing, not even the values that are still the client's own.
  for (const auto& c : std::vector<Case>{
           {"the user chose another proxy", [](FakeSettings& s) { s.put(kServer, textValue("other:8080")); }},
           {"one entry points elsewhere",
            [](FakeSettings& s) { s.put(kServer, textValue("http=127.0.0.1:1085;https=other:1")); }},
           {"the address was deleted", [](FakeSettings& s) { s.erase(kServer); }},
           {"the address is no longer text", [](FakeSettings& s) { s.put(kServer, dwordValue(1)); }},
       }) {
    Fixture f;
    f.userSettings();
    auto r = f.settings.Enable(kAddr, nullptr);
    ASSERT_TRUE(r.status);
    c.change(*f.fake);
    const auto changed = f.fake->values();
    f.fake->clearJournal();
    auto restored = f.settings.Restore(r.backup);
    ASSERT_TRUE(restored) << c.why;
    EXPECT_FALSE(*restored) << c.why;
    EXPECT_EQ(f.fake->values(), changed) << c.why;
    EXPECT_TRUE(f.fake->journal().empty()) << c.why;
  }
  Fixture f;
  f.oursLeftOver();
  // The empty Server ends Restore before the store is opened, although the store does hold
  // leftovers.
  EXPECT_FALSE(f.settings.Restore(Backup{}).value()) << "a backup without a server restores nothing";
  EXPECT_EQ(f.fake->opens(), 0);
  f.fake->put(kServer, textValue("http=127.0.0.1:1085;https=127.0.0.1:1085"));
  Backup b;
  b.Server = kAddr;
  EXPECT_TRUE(f.settings.Restore(b).value()) << "the same address for every scheme is ours";
}

TEST(Restore, StrictFailureKeepsTheAddressOursSoARetryWorks) {
  Fixture f;
  f.userSettings();
  const auto before = f.fake->values();
  auto r = f.settings.Enable(kAddr, nullptr);
  ASSERT_TRUE(r.status);
  // ProxyServer is the mark by which Restore knows the settings as its own. It is held back when
  // an earlier value fails; had it been restored, the retry would take the settings for someone
  // else's and leave the rest undone.
  f.fake->faults().set = {kEnable};
  auto failed = f.settings.Restore(r.backup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sysproxy: restore ProxyEnable: Access is denied.");
  EXPECT_EQ(sysproxy::valueText(f.fake->values()[kServer]), kAddr) << "ProxyServer still holds the local address";
  EXPECT_EQ(f.fake->values()[kPAC], before.at(kPAC)) << "later values were still processed";
  f.fake->faults().set.clear();
  ASSERT_TRUE(f.settings.Restore(r.backup).value()) << "the retry finds the settings ours";
  EXPECT_EQ(f.fake->values(), before);

  // An unreadable address is reported as an error, not as false, since false means the settings
  // belong to someone else.
  f.fake->faults().get = {kServer};
  auto unreadable = f.settings.Restore(r.backup);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "sysproxy: read ProxyServer: Access is denied.");
}

TEST(ClearLeftover, SwitchesOffOnlyWhatIsRecognisablyOurs) {
  {
    Fixture f;
    f.oursLeftOver();
    f.fake->put(kPAC, textValue("http://pac/"));
    // The record is judged by its own server and bypass text, so its port 1081 need not match the
    // 1085 in ProxyServer. Clearing takes bit 0x02 out of the flags, 0x03 to 0x01, and moves the
    // counter from 3 to 4.
    f.fake->put(kRecord, record(3, 0x03, "127.0.0.1:1081", sysproxy::kOverride));
    auto r = f.settings.ClearLeftover();
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.cleared);
    auto v = f.fake->values();
    EXPECT_EQ(v[kEnable], dwordValue(0));
    EXPECT_FALSE(v.contains(kServer));
    EXPECT_FALSE(v.contains(kOverride));
    EXPECT_TRUE(v.contains(kPAC)) << "the cleaner never touches other values";
    EXPECT_EQ(field(v[kRecord], 8), 0x01u);
    EXPECT_EQ(field(v[kRecord], 4), 4u);
    EXPECT_EQ(f.fake->journal().back(), "notify");
  }
  {
    Fixture f;
    f.userSettings();
    // A local address alone is not enough for the record: with a bypass list other than the
    // client's it is left untouched, counter included.
    f.fake->put(kRecord, record(3, 0x03, "127.0.0.1:1081", "<local>"));  // bypass is not ours
    const auto before = f.fake->values();
    auto r = f.settings.ClearLeftover();
    EXPECT_TRUE(r.status);
    EXPECT_FALSE(r.cleared);
    EXPECT_EQ(f.fake->values(), before);
    EXPECT_TRUE(f.fake->journal().empty()) << "no notification when nothing was cleared";
  }
  {
    Fixture f;
    f.oursLeftOver();
    f.fake->faults().set = {kEnable};
    auto r = f.settings.ClearLeftover();
    // cleared and status are separate answers: leftovers were found and acted on, yet one write
    // failed. Keeping ProxyServer lets a later call recognise them again.
    EXPECT_TRUE(r.cleared);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "sysproxy: clear ProxyEnable: Access is denied.");
    EXPECT_TRUE(f.fake->values().contains(kServer)) << "the address stays while the switch could not be turned off";
  }
}

TEST(Inspect, DescribesTheSettings) {
  Fixture f;
  auto st = f.settings.Inspect();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->String(), "ProxyEnable=0 ProxyServer=none override_ours=0 pac=0 blob=none");
  EXPECT_FALSE(st->PointsAtLocalProxy());
  f.userSettings();
  st = f.settings.Inspect();
  EXPECT_EQ(st->String(), "ProxyEnable=0 ProxyServer=other override_ours=0 pac=1 blob{flags=0x9 counter=7 server=none}");
  f.fake->put(kEnable, dwordValue(0));
  // ProxyEnable is 0 and ProxyServer names a foreign host, so the answer can come only from the
  // record, with flag 0x02 and a server in the local range.
  f.fake->put(kRecord, record(0, 0x02, "127.0.0.1:1090"));
  st = f.settings.Inspect();
  EXPECT_TRUE(st->PointsAtLocalProxy()) << "the record alone routes through our proxy";
  Value shortRecord = record(0, 0x02);
  // The fixed fields up to the end of the flags take 12 bytes; at 11 the flags are incomplete.
  shortRecord.Data.resize(11);
  f.fake->put(kRecord, shortRecord);
  EXPECT_FALSE(f.settings.Inspect()->BlobPresent) << "shorter than 12 bytes is absent";
  f.fake->faults().get = {kPAC};
  EXPECT_EQ(f.settings.Inspect().error().message(), "sysproxy: read AutoConfigURL: Access is denied.");
}

TEST(NoStore, EveryOperationSaysUnsupported) {
  sysproxy::SystemSettings none;
  EXPECT_TRUE(common::Is(none.Enable(kAddr, nullptr).status.error(), sysproxy::ErrUnsupported));
  Backup b;
  // A backup without a Server restores nothing, so one is filled in to make Restore need the
  // store.
  b.Server = kAddr;
  EXPECT_TRUE(common::Is(none.Restore(b).error(), sysproxy::ErrUnsupported));
  EXPECT_TRUE(common::Is(none.ClearLeftover().status.error(), sysproxy::ErrUnsupported));
  EXPECT_EQ(none.Inspect().error().message(), "sysproxy: system proxy settings are supported on Windows only");
}

}  // namespace
